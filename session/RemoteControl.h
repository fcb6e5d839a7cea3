// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The control socket's way into the session: run and stop press the same Run and Stop as the
// window's buttons, on the main thread, and reply from the session's outcomes; record sets
// where later runs record; status is read from the session's snapshot on the control thread,
// never waiting for the main thread.
#include <QObject>
#include <mutex>
#include <string>

#include "ControlServer.h"

class Session;

class RemoteControl : public QObject {
 public:
  // A child of `session`, so requests still queued when it goes are dropped with it.
  // `recordFolder`: where `record NAME` puts its files ("" for the current directory);
  // `recordTarget`: where runs record now (--record's file), "" when they are not recorded.
  RemoteControl(Session* session, std::string recordFolder, std::string recordTarget);

  // For ControlServer::Start. The server must be stopped before the session is destroyed.
  ControlServer::Handlers Handlers();

  // Control thread, or any other.
  ControlStatus Status() const;
  // Main thread: acts on one request and replies: at once; for run once the run has begun or
  // failed to; for stop once the run has ended and the board is released (Run is enabled
  // again), so a client may run at once.
  // `who` begins the log line that tells what was done ("Remote: run").
  void Act(const ControlRequest& request, const ControlServer::Reply& reply, const std::string& who = "Remote");

 private:
  std::string ActAtOnce(const ControlRequest& request, const std::string& who);
  std::string ActOnReplay(const ControlRequest& request, const std::string& who);

  Session* session_;
  const std::string folder_;
  mutable std::mutex mutex_;
  std::string target_;  // guarded by mutex_; written on the main thread
};
