// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Writes the log's lines to a descriptor (standard output) on a thread of its own, so that a
// reader who stops reading (a paused pager, a stalled journal) never holds up the program: its
// main thread, and through it the worker, would otherwise wait in write() for as long as the
// pipe stays full. Up to kMaxQueuedBytes wait for the reader; lines past that are dropped and
// counted, and once the reader takes lines again one line says how many it missed:
// "Log: N lines dropped while standard output was not read".
//
// Threads: Write from any thread; made and destroyed on one.
class LogWriter {
 public:
  static constexpr size_t kMaxQueuedBytes = size_t{1} << 20;
  // How long the destructor waits for a reader that takes nothing before it gives up the rest.
  static constexpr std::chrono::milliseconds kCloseLimit{2000};

  explicit LogWriter(int fd = 1);
  // Writes what waits, unless the reader has taken nothing for kCloseLimit.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // One line; the newline is added. Never waits for the reader.
  void Write(std::string_view line);
  // Lines dropped so far for want of room.
  uint64_t Dropped() const;

 private:
  void Run();
  // False once the descriptor takes nothing more (an error, or the close limit passed).
  bool WriteAll(const std::string& bytes);

  const int fd_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string queue_;           // under mutex_
  uint64_t dropped_ = 0;        // under mutex_
  uint64_t droppedUntold_ = 0;  // under mutex_
  bool closing_ = false;        // under mutex_
  std::chrono::steady_clock::time_point closeBy_;  // under mutex_, once closing_
  std::thread thread_;
};
