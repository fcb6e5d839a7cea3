// SPDX-License-Identifier: GPL-3.0-or-later
// The Asio event loop: one coroutine per connection. Used where io_uring is not available.
#include <array>
#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LineConnection.h"
#include "LineServerBackend.h"

using asio::ip::tcp;

namespace {

// Everything runs on the io_context's own executor type: cheaper to carry and to call
// through than the type-erased default, and it keeps each connection's objects small.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
// Real timers: a wait until a time on the server's clock sleeps for what is left of it now,
// and is cut short when that clock jumps (a test's).
using SteadyClock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, Executor>;
template <typename T>
using Awaitable = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> kAwait;

constexpr int kBacklog = kLineServerBacklog;
constexpr auto kAcceptRetry = kLineServerAcceptRetry;
constexpr auto kDrainPace = kLineServerDrainPace;
const char* const kBindError = kLineServerBindError;

// Non-blocking reads and writes say "nothing now" in either of two ways.
bool WouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Makes the socket's close a reset: a client cut off at the drain's limit learns it at once,
// not only when its next bytes meet a closed socket (which, behind a closed window, waits for
// the client's next window probe).
void ResetOnClose(Socket& socket) {
  std::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
}

struct Session {
  explicit Session(Socket s) : socket(std::move(s)) {}
  Socket socket;
  LineConnection lines;
  Timer* waiting = nullptr;  // the drain's or the last write's timer while it is awaited
  Session* prev = nullptr;
  Session* next = nullptr;
};

struct AsioLineServer final : LineServerBackend {
  AsioLineServer(uint16_t port, std::chrono::milliseconds drainLimit, const Clock& clock);
  ~AsioLineServer() override;

  // Declared before the context so that it outlives anything its destruction ends.
  Session* sessions = nullptr;  // I/O thread only

  // One thread runs the context and does all socket I/O, so the reactor needs no locks
  // around it; posting (the stop) still may come from any thread.
  asio::io_context ctx{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  std::vector<std::unique_ptr<Timer>> retryTimers;
  // Everything below is used on the I/O thread only, one session at a time: no session
  // suspends while it uses the shared buffers, so idle connections need none of their own.
  std::array<char, 64 * 1024> readBuffer;
  std::string replies;
  bool stopping = false;
  std::chrono::milliseconds drainLimit{};
  const Clock& clock;
  // When the clock jumps, every timed wait is ended, to be taken up again by what is left.
  std::function<void()> clockMoved;

  std::thread thread;

  bool Listen(const tcp::endpoint& endpoint);
  Awaitable<void> Accept(Acceptor& acceptor, Timer& retry);
  Awaitable<void> Serve(Socket socket);
  Awaitable<bool> WriteRest(Session& session, std::string rest);
  Awaitable<bool> WriteLast(Session& session, std::string rest, Clock::time_point deadline);
  Awaitable<void> Drain(Session& session, Clock::time_point deadline);
  void Link(Session& s);
  void Unlink(Session& s);
  void Stop();
  void ClockMoved();
};

// Returns false when the address family is not supported here (IPv6 switched off).
bool AsioLineServer::Listen(const tcp::endpoint& endpoint) {
  const bool v6 = endpoint.protocol() == tcp::v6();
  auto acceptor = std::make_unique<Acceptor>(ctx);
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
  if (ec == std::errc::address_in_use) throw std::runtime_error(kBindError);
  if (ec) throw std::runtime_error(ec.message());
  acceptors.push_back(std::move(acceptor));
  retryTimers.push_back(std::make_unique<Timer>(ctx));
  return true;
}

Awaitable<void> AsioLineServer::Accept(Acceptor& acceptor, Timer& retry) {
  for (;;) {
    std::error_code ec;
    Socket socket = co_await acceptor.async_accept(asio::redirect_error(kAwait, ec));
    if (stopping) co_return;
    if (ec) {
      // Out of descriptors or memory: the pending connection stays queued, so waiting a
      // little and trying again neither spins nor gives up.
      acceptFailures.fetch_add(1, std::memory_order_relaxed);
      const Clock::time_point retryAt = clock.Now() + kAcceptRetry;
      for (Clock::duration left; (left = retryAt - clock.Now()) > Clock::duration::zero();) {
        retry.expires_after(left);
        co_await retry.async_wait(asio::redirect_error(kAwait, ec));
        if (stopping) co_return;
      }
      continue;
    }
    socket.non_blocking(true, ec);
    if (ec) continue;  // the socket closes here; the acceptor goes on
    asio::co_spawn(ctx.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

Awaitable<void> AsioLineServer::Serve(Socket socket) {
  if (stopping) co_return;  // accepted just before the stop: closes unserved
  Session session(std::move(socket));
  Link(session);
  // However the coroutine ends, an exception included, the session leaves the list.
  struct Unlinker {
    AsioLineServer* impl;
    Session* session;
    ~Unlinker() { impl->Unlink(*session); }
  } unlinker{this, &session};
  std::error_code ec;
  for (;;) {
    // Wait until bytes are there (a wait completes at once when some already are), then
    // take them through the shared buffer: waiting holds no buffer of the connection's own.
    co_await session.socket.async_wait(Socket::wait_read, asio::redirect_error(kAwait, ec));
    if (ec) break;
    const size_t n = session.socket.read_some(asio::buffer(readBuffer), ec);
    if (WouldBlock(ec)) continue;
    if (ec) break;  // end of stream: an unfinished last line gets no reply
    replies.clear();
    const LineConnection::State state = session.lines.Feed({readBuffer.data(), n}, replies);
    const bool last = state != LineConnection::State::Open;
    // The drain's limit counts from the line that ends the connection, once: not from when
    // its replies have gone, nor again at each read.
    const Clock::time_point deadline = last ? clock.Now() + drainLimit : Clock::time_point{};
    if (!replies.empty()) {
      // All the replies of this read in one write; the socket usually takes them at once.
      size_t sent = session.socket.write_some(asio::buffer(replies), ec);
      if (WouldBlock(ec)) {
        ec.clear();
        sent = 0;
      }
      if (ec) break;
      if (sent < replies.size()) {
        std::string rest = replies.substr(sent);
        if (!(last ? co_await WriteLast(session, std::move(rest), deadline)
                   : co_await WriteRest(session, std::move(rest)))) {
          break;
        }
      }
    }
    if (last) {
      co_await Drain(session, deadline);
      break;
    }
    // Bytes left unread after a full buffer make the next wait complete through the
    // reactor, so a busy client takes its turn with the others.
  }
}

Awaitable<bool> AsioLineServer::WriteRest(Session& session, std::string rest) {
  std::error_code ec;
  co_await asio::async_write(session.socket, asio::buffer(rest), asio::redirect_error(kAwait, ec));
  co_return !ec;
}

// The last replies, when the socket did not take them at once: a client that has not taken
// them by the drain's limit is cut off like one that does not close.
Awaitable<bool> AsioLineServer::WriteLast(Session& session, std::string rest,
                                          Clock::time_point deadline) {
  using asio::experimental::deferred;
  Timer limit(ctx);
  size_t at = 0;
  for (;;) {
    const Clock::duration left = deadline - clock.Now();
    if (left <= Clock::duration::zero()) break;
    limit.expires_after(left);
    session.waiting = &limit;
    auto [order, writeError, written, limitError] =
        co_await asio::experimental::make_parallel_group(
            asio::async_write(session.socket, asio::buffer(rest) + at, deferred),
            limit.async_wait(deferred))
            .async_wait(asio::experimental::wait_for_one(), kAwait);
    session.waiting = nullptr;
    if (order[0] == 0) co_return !writeError;
    at += written;  // the timer ended the write: the limit, or a jump of the clock
  }
  ResetOnClose(session.socket);
  co_return false;
}

Awaitable<void> AsioLineServer::Drain(Session& session, Clock::time_point deadline) {
  using asio::experimental::deferred;
  std::error_code ec;
  session.socket.shutdown(Socket::shutdown_send, ec);
  if (ec || stopping) co_return;
  // A small receive buffer from here on: a client that keeps sending is held back by its
  // window, and each paced read has little to drop.
  const int small = 16 * 1024;
  setsockopt(session.socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Timer timer(ctx);
  bool read = true;  // the socket said something: at once for the first read
  bool pace = false;
  Clock::time_point paceEnd{};
  for (;;) {
    const Clock::time_point now = clock.Now();
    // The clock, not which wait ended first, says when the pace or the limit has passed: a
    // socket that is readable at every turn always wins that race.
    if (read || (pace && now >= paceEnd) || now >= deadline) {
      drainReads.fetch_add(1, std::memory_order_relaxed);
      const Dropped dropped = DropReceived(session.socket.native_handle());
      if (dropped == Dropped::End) break;
      pace = dropped == Dropped::Some;
      paceEnd = now + kDrainPace;
    }
    if (now >= deadline) {
      ResetOnClose(session.socket);
      break;
    }
    // After bytes, the next read waits out the pace; only an error or the client's close
    // (a hang-up, as this side has shut down its sending) ends that wait early.
    timer.expires_after((pace ? std::min(deadline, paceEnd) : deadline) - now);
    session.waiting = &timer;
    // The socket and the timer are awaited together: the first to come cancels the other,
    // and the wait returns only once both have ended, so no handler is left to touch the
    // session after it has gone.
    auto [order, socketError, timerError] = co_await asio::experimental::make_parallel_group(
        session.socket.async_wait(pace ? Socket::wait_error : Socket::wait_read, deferred),
        timer.async_wait(deferred))
        .async_wait(asio::experimental::wait_for_one(), kAwait);
    session.waiting = nullptr;
    if (stopping) break;  // the stop has closed the socket
    read = order[0] == 0;
  }
  // The session's socket closes with it, cutting off a client still connected.
}

void AsioLineServer::Link(Session& s) {
  s.next = sessions;
  if (sessions) sessions->prev = &s;
  sessions = &s;
  connections.fetch_add(1, std::memory_order_relaxed);
}

void AsioLineServer::Unlink(Session& s) {
  if (s.prev) s.prev->next = s.next;
  else sessions = s.next;
  if (s.next) s.next->prev = s.prev;
  connections.fetch_sub(1, std::memory_order_relaxed);
}

void AsioLineServer::ClockMoved() {
  for (auto& timer : retryTimers) timer->cancel();
  for (Session* s = sessions; s; s = s->next)
    if (s->waiting) s->waiting->cancel();
}

void AsioLineServer::Stop() {
  stopping = true;
  std::error_code ec;
  for (auto& acceptor : acceptors) acceptor->close(ec);
  for (auto& timer : retryTimers) timer->cancel();
  // Closing cancels what each session waits for; each then ends and unlinks itself.
  for (Session* s = sessions; s; s = s->next) s->socket.close(ec);
}

AsioLineServer::AsioLineServer(uint16_t listenPort, std::chrono::milliseconds limit,
                               const Clock& serverClock)
    : clock(serverClock) {
  drainLimit = limit;
  Listen(tcp::endpoint(tcp::v4(), listenPort));
  port = acceptors.front()->local_endpoint().port();
  ipv6 = Listen(tcp::endpoint(tcp::v6(), port));
  for (size_t i = 0; i < acceptors.size(); ++i) {
    asio::co_spawn(ctx.get_executor(), Accept(*acceptors[i], *retryTimers[i]), asio::detached);
  }
  thread = std::thread([this] { ctx.run(); });
  clockMoved = [this] { asio::post(ctx, [this] { ClockMoved(); }); };
  clock.Watch(&clockMoved);
}

AsioLineServer::~AsioLineServer() {
  clock.Unwatch(&clockMoved);
  asio::post(ctx, [this] { Stop(); });
  thread.join();
}

}  // namespace

std::unique_ptr<LineServerBackend> MakeAsioLineServer(uint16_t port,
                                                      std::chrono::milliseconds drainLimit,
                                                      const Clock& clock) {
  return std::make_unique<AsioLineServer>(port, drainLimit, clock);
}
