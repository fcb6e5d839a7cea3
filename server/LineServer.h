// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>

#include "Clock.h"

// The TCP line-command server. Listens from construction to destruction and serves every
// client on one I/O thread of its own (an io_uring loop, or Asio where the kernel has no
// io_uring; no thread per connection); it never touches anything else of the program and
// logs nothing.
class LineServer {
 public:
  // After QUIT (or a line too long) the server stops sending and reads what the client still
  // sends until it closes: closing with unread bytes would reset the connection and could
  // destroy the reply in flight. The limit counts from the arrival of that line; a client that
  // has not closed by then (or not yet taken the replies) is cut off.
  static constexpr std::chrono::milliseconds kDrainLimit{30'000};

  // Binds and listens on `port` (0: any free port) on 0.0.0.0 and, where the system has
  // IPv6, on :: limited to IPv6, with a backlog of 15. Throws
  // std::runtime_error with "Could not bind socket. Address and port are already in use."
  // when a socket cannot be bound, and with the socket error's text on any other failure.
  // `drainLimit` is there for tests; the program uses the default. `clock` times the drain
  // (its pace and its limit) and the retry of a failed accept, and outlives the server.
  explicit LineServer(uint16_t port, std::chrono::milliseconds drainLimit = kDrainLimit,
                      const Clock& clock = Clock::Steady());
  // Stops accepting, closes every connection at once without a reply, joins the I/O thread.
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // The port the server listens on.
  uint16_t DefaultPort() const;
  // Whether the IPv6 listener is up.
  bool HasIPv6() const;
  // Accepts that failed (for lack of descriptors, say) and were retried.
  uint64_t AcceptFailures() const;
  // Reads made while draining (after QUIT or a line too long), of every connection so far.
  uint64_t DrainReads() const;
  // Connections open right now.
  size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
