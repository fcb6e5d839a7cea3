// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every connection a bound ZeroMQ socket accepts costs the process a file descriptor. When they
// run out, libzmq's listener keeps finding its socket readable and accept() failing, and its
// I/O thread spins; and then no socket of the program, the control socket included, can take a
// new client. So each bound socket gets a share of the process's open-file limit, and a
// connection past its share is refused during the ZeroMQ handshake.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <zmq.hpp>

// How the open-file limit is shared out.
struct DescriptorBudget {
  size_t Limit = 0;    // the soft RLIMIT_NOFILE
  size_t Reserve = 0;  // the program's own: window, X, recording files, the line server, ZeroMQ
  size_t Control = 0;  // control-socket clients, at most
  size_t Stream = 0;   // stream subscribers, at most
  size_t Web = 0;      // the monitor page's connections (HTTP and WebSocket), at most: within Reserve
};
DescriptorBudget BudgetFor(size_t limit);
DescriptorBudget CurrentBudget();  // for the soft limit in force now

// Raises the soft open-file limit to the hard one. On failure the limit stays as it was.
void RaiseOpenFileLimit();

// Counts the live connections of one bound socket (from a socket monitor) and answers its ZAP
// requests (as the ZAP handler of its context): a connection that would make more than `max`
// is refused with status 400. libzmq then closes it and the client does not try again by
// itself. Construct it before the socket is bound, and destroy it before the socket is closed,
// while no other thread uses the socket (a member declared after the socket does both). One
// per context: a context has one ZAP handler.
class ConnectionLimit {
 public:
  // `label` names the socket in the one line written to standard error at the first refusal.
  ConnectionLimit(zmq::context_t& context, zmq::socket_t& socket, size_t max, std::string label);
  ~ConnectionLimit();
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;

  size_t Max() const { return max_; }
  uint64_t Refused() const { return refused_.load(); }

 private:
  void Main();
  bool ReadEvents();  // false once the monitor has stopped
  void Answer();

  zmq::socket_t& socket_;
  const size_t max_;
  const std::string label_;
  zmq::socket_t handler_;  // REP on inproc://zeromq.zap.01
  zmq::socket_t events_;   // PAIR reading the socket's monitor
  size_t live_ = 0;        // connections accepted and not yet gone; handler thread only
  std::atomic<uint64_t> refused_{0};
  std::thread thread_;
};
