// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What LineServer needs of an event loop: two of them serve the same protocol, io_uring where
// the kernel lets us set one up, and Asio otherwise (LineServer.cpp chooses).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "Clock.h"

class LineServerBackend {
 public:
  // Stops accepting, closes every connection at once without a reply, joins the I/O thread.
  virtual ~LineServerBackend() = default;

  // Read from any thread.
  std::atomic<uint64_t> acceptFailures{0};
  std::atomic<uint64_t> drainReads{0};
  std::atomic<size_t> connections{0};
  uint16_t port = 0;
  bool ipv6 = false;
};

constexpr int kLineServerBacklog = 15;
constexpr std::chrono::milliseconds kLineServerAcceptRetry{50};
// A client that keeps sending after Goodbye... (or a line too long) is read from at most once
// in this time: meanwhile its bytes wait in the kernel and its window closes, so a drain costs
// a wake-up per pace rather than one per segment.
constexpr std::chrono::milliseconds kLineServerDrainPace{100};
inline const char* const kLineServerBindError =
    "Could not bind socket. Address and port are already in use.";

// What a drained client had sent: nothing, some bytes (now gone), or its end of stream (or a
// failed connection).
enum class Dropped { Nothing, Some, End };
// Drops what a drained client has sent, all of it in one call, without copying it out
// (MSG_TRUNC on a TCP socket); a second call sees an end of stream right behind it.
Dropped DropReceived(int fd);

// Both listen from construction and throw as LineServer's constructor says.
std::unique_ptr<LineServerBackend> MakeAsioLineServer(uint16_t port,
                                                      std::chrono::milliseconds drainLimit,
                                                      const Clock& clock);
// Null when io_uring, or a feature the loop needs, is not available here.
std::unique_ptr<LineServerBackend> MakeUringLineServer(uint16_t port,
                                                       std::chrono::milliseconds drainLimit,
                                                       const Clock& clock);
