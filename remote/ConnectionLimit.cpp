// SPDX-License-Identifier: GPL-3.0-or-later
#include "ConnectionLimit.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include <zmq_addon.hpp>

namespace {

// The program's own descriptors: about 40 with a run recording under X and both sockets
// limited; the rest is room for what it opens later (a line-server client, a library's file)
// and for connections being refused, which hold a descriptor until they are closed.
constexpr size_t kMinReserve = 48;
constexpr size_t kMaxControl = 64;  // experiment scripts, a few at a time
constexpr size_t kMaxWeb = 64;      // a few browsers, each a page and its WebSocket

}  // namespace

DescriptorBudget BudgetFor(size_t limit) {
  DescriptorBudget b;
  b.Limit = limit;
  b.Reserve = std::max(kMinReserve, limit / 8);
  const size_t room = limit > b.Reserve ? limit - b.Reserve : 0;
  // Never none: a socket that refuses everyone would only puzzle its clients.
  b.Control = std::clamp<size_t>(room / 4, 1, kMaxControl);
  b.Stream = std::max<size_t>(room > b.Control ? room - b.Control : 0, 1);
  // The page's few connections come out of the program's own reserve, leaving it three quarters.
  b.Web = std::clamp<size_t>(std::min(b.Reserve, limit) / 4, 1, kMaxWeb);
  return b;
}

DescriptorBudget CurrentBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return BudgetFor(1u << 20);
  return BudgetFor(static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur, 1u << 20)));
}

void RaiseOpenFileLimit() {
  // Nothing in the program uses select(), so descriptors past 1024 are safe.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

ConnectionLimit::ConnectionLimit(zmq::context_t& context, zmq::socket_t& socket, size_t max, std::string label)
    : socket_(socket), max_(std::max<size_t>(max, 1)), label_(std::move(label)) {
  const char* monitor = "inproc://kestrix-connection-events";
  try {
    handler_ = zmq::socket_t(context, zmq::socket_type::rep);
    events_ = zmq::socket_t(context, zmq::socket_type::pair);
    handler_.set(zmq::sockopt::linger, 0);
    events_.set(zmq::sockopt::linger, 0);
    // Unbounded: an event dropped at a high-water mark would leave the count wrong for good.
    events_.set(zmq::sockopt::rcvhwm, 0);
    handler_.bind("inproc://zeromq.zap.01");
    if (zmq_socket_monitor(socket_.handle(), monitor,
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_MONITOR_STOPPED) != 0)
      throw zmq::error_t();
    events_.connect(monitor);
    // Only with a domain does libzmq ask the handler about connections that use no security.
    socket_.set(zmq::sockopt::zap_domain, "kestrix-ain");
  } catch (const zmq::error_t& e) {
    // Too few descriptors to even set this up: the socket works, unlimited, as before.
    std::fprintf(stderr, "kestrix-ain: %s: connections cannot be limited: %s\n", label_.c_str(), e.what());
    zmq_socket_monitor(socket_.handle(), nullptr, 0);
    return;
  }
  thread_ = std::thread([this] { Main(); });
}

ConnectionLimit::~ConnectionLimit() {
  if (!thread_.joinable()) return;
  zmq_socket_monitor(socket_.handle(), nullptr, 0);  // the thread ends on ZMQ_EVENT_MONITOR_STOPPED
  thread_.join();
}

void ConnectionLimit::Main() {
  pthread_setname_np(pthread_self(), "kx-connections");
  zmq::pollitem_t items[] = {
      {events_.handle(), 0, ZMQ_POLLIN, 0},
      {handler_.handle(), 0, ZMQ_POLLIN, 0},
  };
  for (;;) {
    try {
      zmq::poll(items, 2, std::chrono::milliseconds(-1));
      // Events first, whatever poll said: a connection's ZMQ_EVENT_ACCEPTED is sent before its
      // ZAP request, so the request is judged with the connection itself counted.
      if (!ReadEvents()) return;
      if (items[1].revents & ZMQ_POLLIN) Answer();
    } catch (const zmq::error_t& e) {
      if (e.num() != EINTR) return;
    }
  }
}

bool ConnectionLimit::ReadEvents() {
  for (;;) {
    zmq::message_t event;
    if (!events_.recv(event, zmq::recv_flags::dontwait)) return true;
    uint16_t kind = 0;
    if (event.size() >= sizeof kind) std::memcpy(&kind, event.data(), sizeof kind);
    while (event.more()) {
      if (!events_.recv(event, zmq::recv_flags::dontwait)) break;  // the endpoint
    }
    if (kind == ZMQ_EVENT_ACCEPTED) ++live_;
    if (kind == ZMQ_EVENT_DISCONNECTED && live_ > 0) --live_;
    if (kind == ZMQ_EVENT_MONITOR_STOPPED) return false;
  }
}

void ConnectionLimit::Answer() {
  std::vector<zmq::message_t> request;
  if (!zmq::recv_multipart(handler_, std::back_inserter(request), zmq::recv_flags::dontwait)) return;
  // Request: version, request id, domain, address, identity, mechanism, credentials.
  const std::string id = request.size() > 1 ? request[1].to_string() : std::string();
  const bool admit = live_ <= max_;
  if (!admit && refused_.fetch_add(1) == 0) {
    std::fprintf(stderr,
                 "kestrix-ain: %s: refusing connections past %zu, the most the open-file limit leaves "
                 "room for (ulimit -n)\n",
                 label_.c_str(), max_);
    std::fflush(stderr);
  }
  std::vector<zmq::const_buffer> reply = {
      zmq::str_buffer("1.0"), zmq::buffer(id),
      admit ? zmq::str_buffer("200") : zmq::str_buffer("400"),
      admit ? zmq::str_buffer("OK") : zmq::str_buffer("too many connections"),
      zmq::str_buffer(""),  // user id
      zmq::str_buffer(""),  // metadata
  };
  zmq::send_multipart(handler_, reply, zmq::send_flags::dontwait);
}
