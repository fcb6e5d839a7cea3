// SPDX-License-Identifier: GPL-3.0-or-later
#include "LogWriter.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

LogWriter::LogWriter(int fd) : fd_(fd) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kx-log");
    Run();
  });
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    closeBy_ = std::chrono::steady_clock::now() + kCloseLimit;
  }
  wake_.notify_all();
  thread_.join();
}

void LogWriter::Write(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() + line.size() + 1 > kMaxQueuedBytes) {
      ++dropped_;
      ++droppedUntold_;
      return;
    }
    queue_.append(line);
    queue_.push_back('\n');
  }
  wake_.notify_one();
}

uint64_t LogWriter::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void LogWriter::Run() {
  bool writable = true;
  for (;;) {
    std::string batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing, and everything written
      batch.swap(queue_);
      // The lines dropped came after those queued before them and before any queued since.
      if (droppedUntold_ > 0) {
        batch += "Log: " + std::to_string(droppedUntold_) + " lines dropped while standard output was not read\n";
        droppedUntold_ = 0;
      }
    }
    // A descriptor that failed (a closed pipe, a full disk) takes nothing more: the lines still
    // go, so that the queue does not fill and count them as dropped.
    if (writable) writable = WriteAll(batch);
  }
}

bool LogWriter::WriteAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Waits in slices, so that a reader that takes nothing cannot keep the program from closing.
    pollfd pfd{fd_, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      std::lock_guard lock(mutex_);
      if (closing_ && std::chrono::steady_clock::now() >= closeBy_) return false;
      continue;
    }
    if ((pfd.revents & (POLLERR | POLLNVAL)) != 0) return false;
    // At most what a pipe that polled writable takes without blocking.
    const ssize_t n = ::write(fd_, bytes.data() + done, std::min<size_t>(bytes.size() - done, PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
