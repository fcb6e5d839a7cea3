// SPDX-License-Identifier: GPL-3.0-or-later
#include "CloseOnSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <csignal>
#include <iterator>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t g_writeEnd = -1;
volatile sig_atomic_t g_received = 0;
// Which of kSignals this program handles (not those it was started ignoring).
volatile sig_atomic_t g_handled[std::size(kSignals)] = {};

void OnSignal(int signal) {
  const int savedErrno = errno;
  g_received = 1;
  // The shutdown is under way: any second signal of the three, not only this one again, ends
  // the program the usual way. sigaction is safe to call here.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i)
    if (g_handled[i] != 0 && kSignals[i] != signal) sigaction(kSignals[i], &byDefault, nullptr);
  const auto byte = static_cast<unsigned char>(signal);
  // Non-blocking: a full pipe already holds a close request.
  [[maybe_unused]] const ssize_t n = ::write(g_writeEnd, &byte, 1);
  errno = savedErrno;
}

// Moves `fd` above the standard descriptors: a program started with standard output closed
// must not find its log lines going into this pipe.
int AboveStandardDescriptors(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

CloseOnSignals::CloseOnSignals() {
  // Without the pipe a signal is still noted (Pending); only the window would not hear of it.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
    pipe_[0] = AboveStandardDescriptors(pipe_[0]);
    pipe_[1] = AboveStandardDescriptors(pipe_[1]);
    g_writeEnd = pipe_[1];
  }
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    // A signal the program was started ignoring (nohup, a shell's background job) stays
    // ignored: whoever started it asked for that.
    struct sigaction previous {};
    g_handled[i] = 0;
    if (sigaction(kSignals[i], nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    g_handled[i] = 1;
    sigaction(kSignals[i], &action, nullptr);
  }
}

CloseOnSignals::~CloseOnSignals() {
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (g_handled[i] == 0) continue;  // started ignored: it stays so
    g_handled[i] = 0;
    std::signal(kSignals[i], SIG_DFL);
  }
  g_writeEnd = -1;
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

bool CloseOnSignals::Pending() const { return g_received != 0; }

void CloseOnSignals::CloseWindowOnSignal(QWidget* window) {
  CallOnSignal(window, [window] { window->close(); });
}

void CloseOnSignals::CallOnSignal(QObject* context, std::function<void()> act) {
  if (pipe_[0] < 0) return;
  auto* notifier = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, context);
  const int readEnd = pipe_[0];
  QObject::connect(notifier, &QSocketNotifier::activated, context, [act = std::move(act), readEnd] {
    unsigned char bytes[16];
    while (::read(readEnd, bytes, sizeof bytes) > 0) {
    }
    act();
  });
}
