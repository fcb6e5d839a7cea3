// SPDX-License-Identifier: GPL-3.0-or-later
#include "ControlServer.h"

#include <pthread.h>

#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "WakeFd.h"

// Replies finished elsewhere, waiting for the control thread to send them. Shared with every
// Reply handed out, so a late reply never reaches a server that has gone.
struct ControlServer::Completions {
  std::mutex mutex;
  std::deque<std::pair<uint64_t, std::string>> ready;  // request, reply
  WakeFd wake;  // on each completion and on Stop
};

namespace {

void Send(zmq::socket_t& socket, std::vector<zmq::message_t>& envelope, const std::string& reply) {
  // Never waits: a client that went away or stopped reading loses its reply (ROUTER drops).
  for (zmq::message_t& m : envelope) {
    if (!socket.send(m, zmq::send_flags::sndmore | zmq::send_flags::dontwait)) return;
  }
  socket.send(zmq::buffer(reply), zmq::send_flags::dontwait);
}

}  // namespace

ControlServer::ControlServer(const std::string& endpoint)
    : socket_(context_, zmq::socket_type::router), completions_(std::make_shared<Completions>()) {
  if (completions_->wake.fd() < 0) throw ControlBindError("cannot create the control socket's wake-up");
  socket_.set(zmq::sockopt::linger, 0);
  socket_.set(zmq::sockopt::maxmsgsize, kMaxMessageBytes);
  try {
    binding_ = std::make_unique<EndpointBinding>(socket_, endpoint);  // the rules of Endpoint.h
  } catch (const EndpointError& e) {
    throw ControlBindError("cannot bind the control socket to " + endpoint + ": " + e.what());
  }
  endpoint_ = binding_->Bound();
}

ControlServer::~ControlServer() { Stop(); }

void ControlServer::Start(Handlers handlers) {
  handlers_ = std::move(handlers);
  thread_ = std::thread([this] { Serve(); });
}

void ControlServer::Stop() {
  stop_.store(true);
  completions_->wake.Wake();
  if (thread_.joinable()) thread_.join();
}

void ControlServer::Serve() {
  ServeUntilStopped();
  // Every request still owed gets its reply: the ones finished meanwhile, then "closing" for
  // the rest, which nothing will finish now; closing the socket waits a moment for them to
  // leave (the linger, set first so that nothing below can skip it). Requests that arrived but
  // were not read yet (the end came first) are owed one too, and so are those still on their
  // way: they are taken for a moment longer.
  socket_.set(zmq::sockopt::linger, static_cast<int>(kClosingLinger.count()));
  try {
    SendCompleted();
    for (auto& [id, envelope] : owed_) Send(socket_, envelope, ErrorReply("closing"));
  } catch (const zmq::error_t&) {
  }
  owed_.clear();
  closing_ = true;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kClosingGrace;
  zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
  // Bounded by the grace, also against a client that keeps sending.
  while (Clock::now() < until) {
    try {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (zmq::poll(&item, 1, left) == 0) break;
      while (Clock::now() < until && (socket_.get(zmq::sockopt::events) & ZMQ_POLLIN)) HandleOne();
    } catch (const zmq::error_t& e) {
      if (e.num() != EINTR) break;
    }
  }
}

void ControlServer::ServeUntilStopped() {
  pthread_setname_np(pthread_self(), "kx-control");
  zmq::pollitem_t items[] = {
      {socket_.handle(), 0, ZMQ_POLLIN, 0},
      {nullptr, completions_->wake.fd(), ZMQ_POLLIN, 0},
  };
  while (!stop_.load()) {
    try {
      zmq::poll(items, 2, std::chrono::milliseconds(-1));
      if (items[1].revents & ZMQ_POLLIN) {
        completions_->wake.Drain();
        SendCompleted();
      }
      // A bounded batch, so finished replies are not held up behind a flood of requests.
      for (int i = 0; i < 256 && !stop_.load(); ++i) {
        if (!(socket_.get(zmq::sockopt::events) & ZMQ_POLLIN)) break;
        HandleOne();
      }
    } catch (const zmq::error_t& e) {
      if (e.num() != EINTR) throw;
    }
  }
}

void ControlServer::HandleOne() {
  // Routing frames (one per proxy on the way), a delimiter and one body; parts past
  // kMaxParts are read and dropped, so a message of very many parts costs no memory here.
  std::vector<zmq::message_t> parts;
  size_t total = 0;
  bool more = true;
  while (more) {
    zmq::message_t part;
    if (!socket_.recv(part, zmq::recv_flags::dontwait)) return;
    more = part.more();
    ++total;
    if (parts.size() < kMaxParts) parts.push_back(std::move(part));
  }

  // The envelope: the peer's identity, the routing frames of any proxies, and the empty
  // delimiter a REQ client adds. A DEALER client may leave the delimiter out; the reply then
  // goes back to the identity alone.
  std::vector<zmq::message_t> envelope;
  size_t body = 1;
  bool delimited = false;
  for (size_t i = 1; i < parts.size() && !delimited; ++i) {
    if (parts[i].size() == 0) {
      body = i + 1;
      delimited = true;
    }
  }
  if (parts.size() < 2) return;  // an identity alone: nothing to answer
  for (size_t i = 0; i < body; ++i) envelope.push_back(std::move(parts[i]));
  if (!delimited && total > kMaxParts) {
    Send(socket_, envelope,
         ErrorReply("a request has at most " + std::to_string(kMaxParts) +
                    " message parts, routing frames included; this one had " + std::to_string(total)));
    return;
  }
  if (total - body > 1) {
    Send(socket_, envelope, ErrorReply("a request is one message part"));
    return;
  }
  if (closing_) {
    Send(socket_, envelope, ErrorReply("closing"));
    return;
  }
  const std::string_view message =
      body < parts.size() ? std::string_view(parts[body].data<char>(), parts[body].size()) : std::string_view{};
  ParsedRequest parsed = ParseControlRequest(message);
  if (!parsed.request) {
    Send(socket_, envelope, ErrorReply(parsed.error));
    return;
  }
  if (parsed.request->kind == ControlRequest::Kind::Status) {
    Send(socket_, envelope, StatusReply(handlers_.Status()));
    return;
  }
  if (owed_.size() >= kMaxPending) {
    Send(socket_, envelope, ErrorReply("busy: too many requests are waiting for the window"));
    return;
  }
  const uint64_t id = nextRequest_++;
  owed_.emplace(id, std::move(envelope));
  std::weak_ptr<Completions> weak = completions_;
  handlers_.Act(*parsed.request, [weak, id](std::string reply) {
    const std::shared_ptr<Completions> c = weak.lock();
    if (!c) return;
    {
      std::lock_guard lock(c->mutex);
      c->ready.emplace_back(id, std::move(reply));
    }
    c->wake.Wake();
  });
}

void ControlServer::SendCompleted() {
  std::deque<std::pair<uint64_t, std::string>> ready;
  {
    std::lock_guard lock(completions_->mutex);
    ready.swap(completions_->ready);
  }
  for (auto& [id, reply] : ready) {
    const auto owed = owed_.find(id);
    if (owed == owed_.end()) continue;  // replied to already
    Send(socket_, owed->second, reply);
    owed_.erase(owed);
  }
}
