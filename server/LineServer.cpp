#include "LineServer.h"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LineConnection.h"

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr int kBacklog = 15;
constexpr auto kAcceptRetry = 50ms;
// After QUIT (or a line too long) the server stops sending and reads what the client still
// sends until it closes: closing with unread bytes would reset the connection and could
// destroy the reply in flight. A client that never closes is cut off after this.
constexpr auto kDrainLimit = 30s;
const char* const kBindError = "Could not bind socket. Address and port are already in use.";

struct Session {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  LineConnection lines;
  std::unique_ptr<asio::steady_timer> drainTimer;  // made only when the connection ends
  Session* prev = nullptr;
  Session* next = nullptr;
};

}  // namespace

struct LineServer::Impl {
  asio::io_context ctx{1};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<asio::steady_timer>> retryTimers;
  // Everything below is used on the I/O thread only, one session at a time: no session
  // suspends while it uses the shared buffers, so idle connections hold none of their own.
  Session* sessions = nullptr;
  std::array<char, 64 * 1024> readBuffer;
  std::string replies;
  bool stopping = false;

  std::atomic<uint64_t> acceptFailures{0};
  std::atomic<size_t> connections{0};
  uint16_t port = 0;
  bool ipv6 = false;
  std::thread thread;

  bool Listen(const tcp::endpoint& endpoint);
  asio::awaitable<void> Accept(tcp::acceptor& acceptor, asio::steady_timer& retry);
  asio::awaitable<void> Serve(tcp::socket socket);
  asio::awaitable<void> Drain(Session& session);
  void Link(Session& s);
  void Unlink(Session& s);
  void Stop();
};

// Returns false when the address family is not supported here (IPv6 switched off).
bool LineServer::Impl::Listen(const tcp::endpoint& endpoint) {
  const bool v6 = endpoint.protocol() == tcp::v6();
  auto acceptor = std::make_unique<tcp::acceptor>(ctx);
  std::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (v6 && ec == asio::error::address_family_not_supported) return false;
  if (ec) throw std::runtime_error(ec.message());
  if (v6) acceptor->set_option(asio::ip::v6_only(true), ec);
  // Without it, the connections the last run closed (in TIME_WAIT for a minute) would keep
  // a restarted program from binding. Here it never lets two listeners share the port.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) throw std::runtime_error(ec.message());
  acceptor->bind(endpoint, ec);
  if (v6 && ec == std::errc::address_not_available) return false;
  if (ec) throw std::runtime_error(kBindError);
  acceptor->listen(kBacklog, ec);
  if (ec) throw std::runtime_error(ec.message());
  acceptors.push_back(std::move(acceptor));
  retryTimers.push_back(std::make_unique<asio::steady_timer>(ctx));
  return true;
}

asio::awaitable<void> LineServer::Impl::Accept(tcp::acceptor& acceptor,
                                               asio::steady_timer& retry) {
  for (;;) {
    std::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping) co_return;
    if (ec) {
      // Out of descriptors or memory: the pending connection stays queued, so waiting a
      // little and trying again neither spins nor gives up.
      acceptFailures.fetch_add(1, std::memory_order_relaxed);
      retry.expires_after(kAcceptRetry);
      co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping) co_return;
      continue;
    }
    socket.non_blocking(true, ec);
    if (ec) continue;  // the socket closes here; the acceptor goes on
    asio::co_spawn(ctx, Serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> LineServer::Impl::Serve(tcp::socket socket) {
  if (stopping) co_return;  // accepted just before the stop: closes unserved
  Session session(std::move(socket));
  Link(session);
  std::error_code ec;
  for (;;) {
    // Read into the shared buffer first and wait only when nothing is there: the socket's
    // readiness is reported once per arrival, so bytes that came before a wait began would
    // otherwise never wake it. Waiting needs no buffer of our own.
    const size_t n = session.socket.read_some(asio::buffer(readBuffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await session.socket.async_wait(tcp::socket::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    if (ec) break;  // end of stream: an unfinished last line gets no reply
    replies.clear();
    const LineConnection::State state = session.lines.Feed({readBuffer.data(), n}, replies);
    if (!replies.empty()) {
      // All the replies of this batch in one write; the socket usually takes them at once.
      size_t sent = session.socket.write_some(asio::buffer(replies), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        sent = 0;
      }
      if (ec) break;
      if (sent < replies.size()) {
        std::string rest = replies.substr(sent);
        co_await asio::async_write(session.socket, asio::buffer(rest),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }
    if (state != LineConnection::State::Open) {
      co_await Drain(session);
      break;
    }
    if (n == readBuffer.size()) {
      // More may be waiting: let the other connections have a turn first.
      co_await asio::post(ctx, asio::use_awaitable);
      if (stopping) break;
    }
  }
  Unlink(session);
}

asio::awaitable<void> LineServer::Impl::Drain(Session& session) {
  std::error_code ec;
  session.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec || stopping) co_return;
  session.drainTimer = std::make_unique<asio::steady_timer>(ctx, kDrainLimit);
  session.drainTimer->async_wait([&session](std::error_code e) {
    if (!e) session.socket.close(e);
  });
  for (;;) {
    session.socket.read_some(asio::buffer(readBuffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await session.socket.async_wait(tcp::socket::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
  }
  session.drainTimer->cancel();
}

void LineServer::Impl::Link(Session& s) {
  s.next = sessions;
  if (sessions) sessions->prev = &s;
  sessions = &s;
  connections.fetch_add(1, std::memory_order_relaxed);
}

void LineServer::Impl::Unlink(Session& s) {
  if (s.prev) s.prev->next = s.next;
  else sessions = s.next;
  if (s.next) s.next->prev = s.prev;
  connections.fetch_sub(1, std::memory_order_relaxed);
}

void LineServer::Impl::Stop() {
  stopping = true;
  std::error_code ec;
  for (auto& acceptor : acceptors) acceptor->close(ec);
  for (auto& timer : retryTimers) timer->cancel();
  // Closing cancels what each session waits for; each then ends and unlinks itself.
  for (Session* s = sessions; s; s = s->next) {
    s->socket.close(ec);
    if (s->drainTimer) s->drainTimer->cancel();
  }
}

LineServer::LineServer(uint16_t port) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.Listen(tcp::endpoint(tcp::v4(), port));
  s.port = s.acceptors.front()->local_endpoint().port();
  s.ipv6 = s.Listen(tcp::endpoint(tcp::v6(), s.port));
  for (size_t i = 0; i < s.acceptors.size(); ++i) {
    asio::co_spawn(s.ctx, s.Accept(*s.acceptors[i], *s.retryTimers[i]), asio::detached);
  }
  s.thread = std::thread([&s] { s.ctx.run(); });
}

LineServer::~LineServer() {
  asio::post(impl_->ctx, [s = impl_.get()] { s->Stop(); });
  impl_->thread.join();
}

uint16_t LineServer::DefaultPort() const { return impl_->port; }
bool LineServer::HasIPv6() const { return impl_->ipv6; }
uint64_t LineServer::AcceptFailures() const {
  return impl_->acceptFailures.load(std::memory_order_relaxed);
}
size_t LineServer::Connections() const {
  return impl_->connections.load(std::memory_order_relaxed);
}
