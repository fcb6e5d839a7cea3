// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The control socket's way into the window: run and stop press the same handlers as the
// buttons, on the GUI thread; record sets where later runs record; status is read from state
// that is safe to read from the control thread, never waiting for the window.
#include <QObject>
#include <mutex>
#include <string>

#include "ControlServer.h"

class TForm1;

class RemoteControl : public QObject {
 public:
  // A child of `form`, so requests still queued when the window goes are dropped with it.
  // `recordFolder`: where `record NAME` puts its files ("" for the current directory);
  // `recordTarget`: where runs record now (--record's file), "" when they are not recorded.
  RemoteControl(TForm1* form, std::string recordFolder, std::string recordTarget);

  // For ControlServer::Start. The server must be stopped before the window is destroyed.
  ControlServer::Handlers Handlers();

  // Control thread, or any other.
  ControlStatus Status() const;
  // GUI thread: acts on one request and replies: at once; for run once the run has begun or
  // failed to; for stop once the run has ended and the board is released (Run is enabled
  // again), so a client may run at once.
  void Act(const ControlRequest& request, const ControlServer::Reply& reply);

 private:
  std::string ActAtOnce(const ControlRequest& request);
  std::string ActOnReplay(const ControlRequest& request);

  TForm1* form_;
  const std::string folder_;
  mutable std::mutex mutex_;
  std::string target_;  // guarded by mutex_; written on the GUI thread
};
