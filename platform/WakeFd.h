// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// A wake-up that a poll loop (zmq_poll, io_uring) can wait on beside its sockets: an eventfd
// that any thread writes to and the loop's thread reads back. Wakes before a read count as one.
// Closed with the object; a failed creation leaves fd() < 0 and Error() saying why, for the
// owner to report in its own words.
class WakeFd {
 public:
  // Blocking: for a reader that waits through the kernel itself (an io_uring read); a poll
  // loop's reader must not block, so the default is non-blocking.
  enum class Reads { NonBlocking, Blocking };

  explicit WakeFd(Reads reads = Reads::NonBlocking)
      : fd_(::eventfd(0, EFD_CLOEXEC | (reads == Reads::NonBlocking ? EFD_NONBLOCK : 0))),
        error_(fd_ < 0 ? errno : 0) {}
  ~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  int fd() const { return fd_; }
  int Error() const { return error_; }  // errno of the creation; 0 when it worked

  // Any thread.
  void Wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  // The reader's thread, once the loop saw the fd readable: takes every wake so far.
  void Drain() const {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
  }

 private:
  const int fd_;
  const int error_;
};
