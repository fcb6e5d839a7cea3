// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A private X server (Xvfb) for tests of the real program's windows, and the few X requests
// such a test needs: find a top-level window by its title and ask it to close, as a window
// manager's close button would.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <cstdint>

struct xcb_connection_t;

class XSession {
 public:
  XSession();  // starts Xvfb on a free display; Ok() tells whether it came up
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool Ok() const { return connection_ != nullptr; }
  const std::string& Display() const { return display_; }

  // Waits for a mapped top-level window titled `title`; 0 when none appears in time.
  uint32_t FindWindow(const std::string& title,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends WM_DELETE_WINDOW to `window`.
  void Close(uint32_t window);
  // Clicks the left mouse button at (`x`, `y`) of `window`, as a user would (XTEST).
  void Click(uint32_t window, int x, int y);
  // Stops or continues the X server (SIGSTOP/SIGCONT), as a busy or remote display stalls.
  void Pause(bool paused);
  // The pixels of a rectangle of `window`, row after row, each 0x00RRGGBB; empty on failure.
  std::vector<uint32_t> Grab(uint32_t window, int x, int y, int width, int height);

 private:
  pid_t server_ = -1;
  std::string display_;
  xcb_connection_t* connection_ = nullptr;
};

// A child process with its standard output and error captured.
class ChildProcess {
 public:
  // Runs `path` with `args`, with `env` entries ("NAME=value") added to the environment.
  ChildProcess(const std::string& path, const std::vector<std::string>& env,
               const std::vector<std::string>& args = {});
  ~ChildProcess();

  // Reads standard output until a line equal to `line` arrives; false on time-out or end.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads standard output until a line that `match` accepts arrives, and returns it.
  std::optional<std::string> WaitForLineWhere(const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the exit; the exit status, or -1 on time-out (the child is then killed).
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `signal` to the child.
  void Signal(int signal);
  // Its process id while it runs (for /proc/<pid>), -1 once it has been waited for.
  pid_t Pid() const { return pid_; }
  // Everything read from standard output and standard error so far.
  std::string Out();
  std::string Err();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  size_t scanned_ = 0;
};
