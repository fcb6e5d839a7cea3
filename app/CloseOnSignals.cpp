#include "CloseOnSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
volatile sig_atomic_t g_writeEnd = -1;

void OnSignal(int signal) {
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // Non-blocking: a full pipe already holds a close request.
  [[maybe_unused]] const ssize_t n = ::write(g_writeEnd, &byte, 1);
  errno = savedErrno;
}

}  // namespace

CloseOnSignals::CloseOnSignals(QWidget* window) : window_(window) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  g_writeEnd = pipe_[1];
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &CloseOnSignals::Received);
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int signal : kSignals) sigaction(signal, &action, nullptr);
}

CloseOnSignals::~CloseOnSignals() {
  for (const int signal : kSignals) std::signal(signal, SIG_DFL);
  g_writeEnd = -1;
  delete notifier_;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void CloseOnSignals::Received() {
  unsigned char bytes[16];
  while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
  }
  window_->close();
}
