// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>

class QObject;
class QWidget;

// SIGTERM, SIGINT and SIGHUP end the program as the main window's close button does: the run
// ends by the stop rule, the board is released, the server closes and the program exits with
// status 0. Installed first thing in main, so no signal finds the program unhandled: one that
// comes before the window exists is held (Pending) and start-up ends at its next step, leaving
// nothing behind. Once CloseWindowOnSignal has been called, the window is closed from the event
// loop. The handler only notes the signal and writes its number into a pipe. Each handler is
// reset by its first signal, so a second one while the shutdown is under way ends the program
// the usual way. A signal the program was started ignoring (as under nohup) stays ignored.
//
// Threads: made, used and destroyed on the main thread; one instance at a time.
class CloseOnSignals {
 public:
  CloseOnSignals();
  ~CloseOnSignals();
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;

  // A signal has come.
  bool Pending() const;
  // From now on a signal (also one already held) closes `window`. Needs the application
  // object; what it sets up belongs to `window` and goes with it.
  void CloseWindowOnSignal(QWidget* window);
  // From now on a signal (also one already held) calls `act` from the event loop, while
  // `context` lives. For the program without a window.
  void CallOnSignal(QObject* context, std::function<void()> act);

 private:
  int pipe_[2] = {-1, -1};
};
