// SPDX-License-Identifier: GPL-3.0-or-later
// The io_uring event loop. One thread, one ring: the ring watches the listeners and every
// connection has a multishot receive into a ring of buffers shared by all of them, so an
// idle connection holds no buffer and one io_uring_enter serves every connection that is
// ready. The replies of everything a connection sent within one pass go out in one send.
#include <liburing.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "LineConnection.h"
#include "LineServerBackend.h"
#include "WakeFd.h"

namespace {

constexpr unsigned kSubmissionEntries = 1024;
constexpr unsigned kCompletionEntries = 16384;  // many connections complete in one pass
constexpr unsigned kBuffers = 1024;             // a power of two, as the buffer ring needs
constexpr unsigned kBufferSize = 4096;
constexpr uint16_t kBufferGroup = 0;
constexpr size_t kBufferBytes = size_t{kBuffers} * kBufferSize;
// A client that sends without reading its replies stops being read from once this much is
// waiting for it, whether or not a send is in flight yet, as the Asio loop stops reading
// while a write is pending.
constexpr size_t kMaxQueued = 64 * 1024;
// Reply buffers kept for reuse: small ones only, and a bounded number of them, so that what a
// client that did not read has made the server hold goes back once it has gone.
constexpr size_t kMaxPooled = 4096;
constexpr size_t kPoolSize = 256;
constexpr size_t kTrimAfter = 1024 * 1024;

// The kind of operation a completion belongs to, in the low bits of its user data; the rest
// is the address of the object it works for (aligned, so those bits are free).
enum Op : uint64_t { kAccept, kAcceptRetry, kRecv, kSend, kDrainLimit, kDrainWait, kWake, kNoted };
constexpr uint64_t kOpMask = 7;

struct Unavailable {};  // thrown during setup: the caller falls back to Asio

struct Listener {
  int fd = -1;
  __kernel_timespec retry{};
  Clock::time_point retryAt{};  // after a failed accept: the next try, on the server's clock
  bool retryArmed = false;
};

struct Conn {
  int fd;
  LineConnection lines;
  std::string* out = nullptr;      // replies not yet sent (pooled)
  std::string* sending = nullptr;  // the send in flight (pooled)
  size_t sent = 0;                 // bytes of *sending the socket has taken
  __kernel_timespec limit{};  // the drain's end, on the monotonic clock
  __kernel_timespec pace{};
  Clock::time_point deadline{};  // the drain's end, on the server's clock
  Clock::time_point paceEnd{};   // while pacing: the next read, on the server's clock
  Conn* prev = nullptr;
  Conn* next = nullptr;
  bool recvArmed = false;
  bool timerArmed = false;
  bool waitArmed = false;  // the drain's wait: a pace after bytes, or for the socket
  bool pacing = false;     // that wait is the pace's
  bool paused = false;    // not read from until the send in flight completes
  bool draining = false;  // a QUIT or a line too long: replies go out, then the drain
  bool drainStarted = false;
  bool closing = false;
  bool cutOff = false;  // at the drain's limit: the send in flight is abandoned too
  bool dirty = false;  // in this pass's list of connections with new replies
};

class UringLineServer final : public LineServerBackend {
 public:
  UringLineServer(std::chrono::milliseconds drainLimit, const Clock& clock)
      : drainLimit_(drainLimit), clock_(clock) {}
  ~UringLineServer() override {
    clock_.Unwatch(&clockMoved_);
    if (thread_.joinable()) {  // not when the set-up failed: the thread has ended then
      wake_.Wake();
      thread_.join();
    }
  }

  // Sets up on the I/O thread (the ring allows one submitting thread) and reports back.
  bool Start(uint16_t listenPort) {
    // Made and closed on this side: the stop is written to it from here.
    if (wake_.fd() < 0) throw std::runtime_error(std::system_category().message(wake_.Error()));
    // The clock's jumps (a test's clock) come through one too; the steady clock makes none.
    if (moved_.fd() < 0) throw std::runtime_error(std::system_category().message(moved_.Error()));
    std::promise<void> ready;
    std::future<void> setUp = ready.get_future();
    thread_ = std::thread([this, listenPort, &ready] { Run(listenPort, ready); });
    try {
      setUp.get();
    } catch (const Unavailable&) {
      thread_.join();
      return false;
    } catch (...) {
      thread_.join();
      throw;
    }
    clockMoved_ = [this] { moved_.Wake(); };
    clock_.Watch(&clockMoved_);
    return true;
  }

 private:
  void Run(uint16_t listenPort, std::promise<void>& ready);
  void SetUpRing();
  bool Listen(int family, uint16_t listenPort);
  void Loop();
  void Reap();
  void Shutdown();
  void TearDown();

  io_uring_sqe* Sqe();
  void ArmAccept(Listener& l);
  void ArmAcceptRetry(Listener& l);
  void ArmRecv(Conn& c);
  void Send(Conn& c);
  void Handle(const io_uring_cqe& cqe);
  void Accept(Listener& l);
  void OnRecv(Conn& c, const io_uring_cqe& cqe);
  void OnSend(Conn& c, int res);
  void OnDrainLimit(Conn& c, int res);
  void ArmDrainLimit(Conn& c);
  void ArmLimitTimer(Conn& c);
  void ArmPaceTimer(Conn& c);
  void ArmMoved();
  void ClockMoved();
  void StartDrain(Conn& c);
  void DrainStep(Conn& c);
  void OnDrainWait(Conn& c, int res);
  void CutOff(Conn& c);
  void Close(Conn& c);
  void Cancel(Conn& c, Op op);
  void MaybeFree(Conn& c);
  void Flush();
  std::string* TakeBuffer();
  void GiveBack(std::string*& buffer);

  std::chrono::milliseconds drainLimit_;
  const Clock& clock_;
  std::thread thread_;
  // The destructor's stop, from the owner's thread; read by the ring, which waits in the kernel.
  const WakeFd wake_{WakeFd::Reads::Blocking};
  uint64_t wakeValue_ = 0;
  const WakeFd moved_{WakeFd::Reads::Blocking};  // the clock jumped, from the thread that moved it
  uint64_t movedValue_ = 0;
  std::function<void()> clockMoved_;

  // Everything below is the I/O thread's alone.
  io_uring ring_{};
  bool ringUp_ = false;
  io_uring_buf_ring* bufRing_ = nullptr;
  char* bufMemory_ = nullptr;
  unsigned buffersReturned_ = 0;  // returned since the ring's tail was last advanced
  std::vector<Listener> listeners_;
  Conn* conns_ = nullptr;
  std::vector<Conn*> dirty_;
  std::vector<std::string*> pool_;
  size_t bigFreed_ = 0;  // bytes of large buffers freed since the allocator was last trimmed
  bool stopping_ = false;
  size_t inFlight_ = 0;  // operations whose last completion has not come yet
};

void UringLineServer::Run(uint16_t listenPort, std::promise<void>& ready) {
  try {
    SetUpRing();
    listeners_.reserve(2);
    Listen(AF_INET, listenPort);
    sockaddr_in6 bound{};
    socklen_t length = sizeof bound;
    getsockname(listeners_.front().fd, reinterpret_cast<sockaddr*>(&bound), &length);
    port = ntohs(bound.sin6_port);  // the same offset in sockaddr_in
    ipv6 = Listen(AF_INET6, port);
  } catch (...) {
    TearDown();
    ready.set_exception(std::current_exception());
    return;
  }
  for (Listener& l : listeners_) ArmAccept(l);
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_read(sqe, wake_.fd(), &wakeValue_, sizeof wakeValue_, 0);
  io_uring_sqe_set_data64(sqe, kWake);
  ++inFlight_;
  ArmMoved();
  ready.set_value();  // `ready` dies with the caller's frame from here on
  Loop();
  Shutdown();
  TearDown();
}

void UringLineServer::SetUpRing() {
  io_uring_params params{};
  // Completions are handled only when the loop asks for them, by this thread alone: no
  // interrupts to run them meanwhile. These flags need Linux 6.1, which also has the
  // multishot receive; an older kernel refuses them and gets the Asio loop.
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
  params.cq_entries = kCompletionEntries;
  if (io_uring_queue_init_params(kSubmissionEntries, &ring_, &params) < 0) throw Unavailable{};
  ringUp_ = true;
  io_uring_register_ring_fd(&ring_);  // saves a descriptor lookup per enter where it works
  const size_t ringBytes = kBuffers * sizeof(io_uring_buf);
  void* ringMemory =
      mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (ringMemory == MAP_FAILED) throw Unavailable{};
  bufRing_ = static_cast<io_uring_buf_ring*>(ringMemory);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(ringMemory);
  reg.ring_entries = kBuffers;
  reg.bgid = kBufferGroup;
  if (io_uring_register_buf_ring(&ring_, &reg, 0) < 0) {
    munmap(ringMemory, ringBytes);
    bufRing_ = nullptr;
    throw Unavailable{};
  }
  // Mapped on its own, so that its pages can be given back without unmapping it.
  void* buffers = mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE,
                       MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (buffers == MAP_FAILED) throw Unavailable{};
  bufMemory_ = static_cast<char*>(buffers);
  io_uring_buf_ring_init(bufRing_);
  const int mask = io_uring_buf_ring_mask(kBuffers);
  for (unsigned i = 0; i < kBuffers; ++i) {
    io_uring_buf_ring_add(bufRing_, bufMemory_ + size_t{i} * kBufferSize, kBufferSize,
                          static_cast<unsigned short>(i), mask, static_cast<int>(i));
  }
  io_uring_buf_ring_advance(bufRing_, kBuffers);
}

// Returns false when the address family is not supported here (IPv6 switched off).
bool UringLineServer::Listen(int family, uint16_t listenPort) {
  const bool v6 = family == AF_INET6;
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (v6 && fd < 0 && errno == EAFNOSUPPORT) return false;
  if (fd < 0) throw std::runtime_error(std::system_category().message(errno));
  listeners_.push_back(Listener{fd, {}});
  const int one = 1;
  // As in the Asio loop: a restarted program can bind while the last run's connections are
  // in TIME_WAIT; it never lets two listeners share the port.
  if ((v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw std::runtime_error(std::system_category().message(errno));
  }
  int bound;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(listenPort);
    a.sin6_addr = in6addr_any;
    bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listenPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (bound != 0) {
    if (v6 && errno == EADDRNOTAVAIL) {
      close(fd);
      listeners_.pop_back();
      return false;
    }
    throw std::runtime_error(kLineServerBindError);
  }
  if (listen(fd, kLineServerBacklog) != 0) {
    if (errno == EADDRINUSE) throw std::runtime_error(kLineServerBindError);
    throw std::runtime_error(std::system_category().message(errno));
  }
  return true;
}

io_uring_sqe* UringLineServer::Sqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  while (!sqe) {  // the queue is full: hand what is in it to the kernel
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

template <typename T>
uint64_t Tag(T* object, Op op) {
  return reinterpret_cast<uint64_t>(object) | op;
}

// What is left until `until` on `clock`, as the ring's relative time; nothing when it has come.
__kernel_timespec Left(const Clock& clock, Clock::time_point until) {
  const auto left = std::max(Clock::duration::zero(), until - clock.Now());
  __kernel_timespec t{};
  t.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  t.tv_nsec = std::chrono::nanoseconds(left % std::chrono::seconds(1)).count();
  return t;
}

// The same as an absolute time on the monotonic clock, the one io_uring's timeouts count on.
__kernel_timespec MonotonicAfter(__kernel_timespec left) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto end = std::chrono::seconds(now.tv_sec + left.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec + left.tv_nsec);
  __kernel_timespec t{};
  t.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(end).count();
  t.tv_nsec = (end % std::chrono::seconds(1)).count();
  return t;
}

// The ring waits for a connection to come and accept4() takes it: an accept made by the
// ring would check the descriptor limit as it was when the accept was queued, not as it is.
void UringLineServer::ArmAccept(Listener& l) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_poll_add(sqe, l.fd, POLLIN);
  io_uring_sqe_set_data64(sqe, Tag(&l, kAccept));
  ++inFlight_;
}

void UringLineServer::ArmAcceptRetry(Listener& l) {
  l.retry = Left(clock_, l.retryAt);
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_timeout(sqe, &l.retry, 0, 0);
  io_uring_sqe_set_data64(sqe, Tag(&l, kAcceptRetry));
  l.retryArmed = true;
  ++inFlight_;
}

void UringLineServer::ArmRecv(Conn& c) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_recv_multishot(sqe, c.fd, nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  io_uring_sqe_set_data64(sqe, Tag(&c, kRecv));
  c.recvArmed = true;
  ++inFlight_;
}

void UringLineServer::Send(Conn& c) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_send(sqe, c.fd, c.sending->data() + c.sent, c.sending->size() - c.sent,
                     MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, Tag(&c, kSend));
  ++inFlight_;
}

void UringLineServer::Cancel(Conn& c, Op op) {
  io_uring_sqe* sqe = Sqe();
  if (op == kDrainLimit) {
    io_uring_prep_timeout_remove(sqe, Tag(&c, op), 0);
  } else {
    io_uring_prep_cancel64(sqe, Tag(&c, op), 0);
  }
  // Its own completion says only whether it found the operation; the operation's says the rest.
  io_uring_sqe_set_data64(sqe, kNoted);
}

void UringLineServer::Loop() {
  while (!stopping_) {
    Reap();
    Flush();
  }
}

// Submits what is queued, waits for at least one completion and handles every one there is.
void UringLineServer::Reap() {
  io_uring_submit_and_wait(&ring_, 1);  // an interrupted wait just goes round again
  unsigned head;
  unsigned seen = 0;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    Handle(*cqe);
    ++seen;
  }
  io_uring_cq_advance(&ring_, seen);
}

void UringLineServer::Handle(const io_uring_cqe& cqe) {
  const Op op = static_cast<Op>(cqe.user_data & kOpMask);
  void* object = reinterpret_cast<void*>(cqe.user_data & ~kOpMask);
  const bool last = !(cqe.flags & IORING_CQE_F_MORE);
  if (op != kNoted && last) --inFlight_;
  switch (op) {
    case kAccept:
      Accept(*static_cast<Listener*>(object));
      break;
    case kAcceptRetry: {
      Listener& l = *static_cast<Listener*>(object);
      l.retryArmed = false;
      // As for the drain's timers: the clock says whether the time has come.
      if (!stopping_ && clock_.Now() < l.retryAt) {
        ArmAcceptRetry(l);
      } else {
        Accept(l);
      }
      break;
    }
    case kRecv:
      OnRecv(*static_cast<Conn*>(object), cqe);
      break;
    case kSend:
      OnSend(*static_cast<Conn*>(object), cqe.res);
      break;
    case kDrainLimit:
      OnDrainLimit(*static_cast<Conn*>(object), cqe.res);
      break;
    case kDrainWait:
      OnDrainWait(*static_cast<Conn*>(object), cqe.res);
      break;
    case kWake:
      if (object == &movedValue_) {
        ClockMoved();
      } else {
        stopping_ = true;
      }
      break;
    case kNoted:
      break;
  }
}

void UringLineServer::Accept(Listener& l) {
  if (stopping_) return;
  for (;;) {
    const int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Conn* c = new Conn{};
      c->fd = fd;
      c->next = conns_;
      if (conns_) conns_->prev = c;
      conns_ = c;
      connections.fetch_add(1, std::memory_order_relaxed);
      ArmRecv(*c);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ArmAccept(l);
      return;
    }
    // Out of descriptors or memory: the pending connection stays queued, so waiting a
    // little and trying again neither spins nor gives up.
    acceptFailures.fetch_add(1, std::memory_order_relaxed);
    l.retryAt = clock_.Now() + kLineServerAcceptRetry;
    ArmAcceptRetry(l);
    return;
  }
}

void UringLineServer::OnRecv(Conn& c, const io_uring_cqe& cqe) {
  const bool last = !(cqe.flags & IORING_CQE_F_MORE);
  if (last) c.recvArmed = false;
  if (cqe.res > 0) {
    const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
    char* data = bufMemory_ + size_t{id} * kBufferSize;
    if (!c.draining && !c.closing && !stopping_) {
      if (!c.out) c.out = TakeBuffer();
      if (c.lines.Feed({data, static_cast<size_t>(cqe.res)}, *c.out) !=
          LineConnection::State::Open) {
        // From here what the client sends waits in the kernel until the drain reads it at
        // a pace, and the limit (counted from this line) bounds the last replies' write too.
        c.draining = true;
        c.paused = false;
        if (c.recvArmed) Cancel(c, kRecv);
        ArmDrainLimit(c);
      }
      if (!c.dirty) {
        c.dirty = true;
        dirty_.push_back(&c);
      }
      const size_t unsent = c.sending ? c.sending->size() - c.sent : 0;
      if (c.out->size() + unsent > kMaxQueued && !c.paused && c.recvArmed && !c.draining) {
        c.paused = true;
        Cancel(c, kRecv);
      }
    }
    // The bytes are copied or answered: the buffer goes back for any connection to use.
    io_uring_buf_ring_add(bufRing_, data, kBufferSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(kBuffers), static_cast<int>(buffersReturned_++));
  }
  if (c.closing || stopping_) {
    MaybeFree(c);
    return;
  }
  if (cqe.res == 0 || (cqe.res < 0 && cqe.res != -ENOBUFS && cqe.res != -ECANCELED)) {
    Close(c);  // end of stream, or the connection failed; an unfinished line gets no reply
    return;
  }
  // Out of buffers for a moment, or the multishot ended for the kernel's own reasons.
  if (last && !c.paused && !c.draining) ArmRecv(c);
}

void UringLineServer::OnSend(Conn& c, int res) {
  if (res < 0) {
    GiveBack(c.sending);
    GiveBack(c.out);
    Close(c);  // freed here, or by Flush() if this pass listed it
    return;
  }
  c.sent += static_cast<size_t>(res);
  if (c.sent < c.sending->size() && !stopping_ && !c.cutOff) {
    Send(c);  // the socket took part of it
    return;
  }
  GiveBack(c.sending);
  c.sent = 0;
  if (stopping_) {
    MaybeFree(c);
    return;
  }
  if (c.out && !c.out->empty() && !c.dirty && !c.cutOff) {
    c.sending = c.out;
    c.out = nullptr;
    Send(c);
    return;
  }
  if (c.paused) {
    c.paused = false;
    if (!c.recvArmed && !c.closing && !c.draining) ArmRecv(c);
  }
  if (c.draining && !c.sending && !c.dirty) StartDrain(c);
  if (c.closing) MaybeFree(c);
}

// Every reply has gone: from here the server sends nothing and reads what the client still
// sends until it closes, at most for the limit; closing with unread bytes would reset the
// connection and could destroy the reply in flight.
void UringLineServer::StartDrain(Conn& c) {
  if (c.drainStarted || c.closing) return;
  c.drainStarted = true;
  if (shutdown(c.fd, SHUT_WR) != 0) {
    Close(c);
    return;
  }
  // A small receive buffer from here on: a client that keeps sending is held back by its
  // window, and each paced read has little to drop.
  const int small = 16 * 1024;
  setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  DrainStep(c);
}

// The limit, once, from the line that ends the connection: a time on the server's clock, so
// that neither the last replies' write nor the drain's reads move it.
void UringLineServer::ArmDrainLimit(Conn& c) {
  if (c.timerArmed) return;
  c.deadline = clock_.Now() + drainLimit_;
  ArmLimitTimer(c);
}

void UringLineServer::ArmLimitTimer(Conn& c) {
  c.limit = MonotonicAfter(Left(clock_, c.deadline));
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_timeout(sqe, &c.limit, 0, IORING_TIMEOUT_ABS);
  io_uring_sqe_set_data64(sqe, Tag(&c, kDrainLimit));
  c.timerArmed = true;
  ++inFlight_;
}

void UringLineServer::ArmPaceTimer(Conn& c) {
  c.pace = Left(clock_, c.paceEnd);
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_timeout(sqe, &c.pace, 0, 0);
  io_uring_sqe_set_data64(sqe, Tag(&c, kDrainWait));
  c.waitArmed = true;
  ++inFlight_;
}

void UringLineServer::ArmMoved() {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_read(sqe, moved_.fd(), &movedValue_, sizeof movedValue_, 0);
  io_uring_sqe_set_data64(sqe, Tag(&movedValue_, kWake));
  ++inFlight_;
}

// The clock jumped: every timer is brought to what is left on it now, so that a limit, a pace
// or an accept's retry that has come ends its wait at once.
void UringLineServer::ClockMoved() {
  if (stopping_) return;
  ArmMoved();
  for (Listener& l : listeners_) {
    if (!l.retryArmed) continue;
    l.retry = Left(clock_, l.retryAt);
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_timeout_update(sqe, &l.retry, Tag(&l, kAcceptRetry), 0);
    io_uring_sqe_set_data64(sqe, kNoted);
  }
  for (Conn* c = conns_; c; c = c->next) {
    if (c->closing) continue;
    if (c->timerArmed) {
      c->limit = MonotonicAfter(Left(clock_, c->deadline));
      io_uring_sqe* sqe = Sqe();
      io_uring_prep_timeout_update(sqe, &c->limit, Tag(c, kDrainLimit), IORING_TIMEOUT_ABS);
      io_uring_sqe_set_data64(sqe, kNoted);  // one that has just ended is not found: no harm
    }
    if (c->waitArmed && c->pacing) {
      c->pace = Left(clock_, c->paceEnd);
      io_uring_sqe* sqe = Sqe();
      io_uring_prep_timeout_update(sqe, &c->pace, Tag(c, kDrainWait), 0);
      io_uring_sqe_set_data64(sqe, kNoted);
    }
  }
}

// Drops what the client has sent, then waits: out the pace after bytes, so that a client that
// sends without pause costs a wake-up per pace rather than one per segment; for the socket
// otherwise.
void UringLineServer::DrainStep(Conn& c) {
  drainReads.fetch_add(1, std::memory_order_relaxed);
  const Dropped dropped = DropReceived(c.fd);
  if (dropped == Dropped::End) {
    Close(c);
    return;
  }
  c.pacing = dropped == Dropped::Some;
  if (c.pacing) {
    c.paceEnd = clock_.Now() + kLineServerDrainPace;
    ArmPaceTimer(c);
    return;
  }
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_poll_add(sqe, c.fd, POLLIN | POLLRDHUP);
  io_uring_sqe_set_data64(sqe, Tag(&c, kDrainWait));
  c.waitArmed = true;
  ++inFlight_;
}

void UringLineServer::OnDrainWait(Conn& c, int res) {
  c.waitArmed = false;
  if (c.closing || stopping_) {
    MaybeFree(c);
    return;
  }
  // The clock says when the pace has passed: a real timer may end before a test's clock has.
  if (c.pacing && res == -ETIME && clock_.Now() < c.paceEnd) {
    ArmPaceTimer(c);
    return;
  }
  DrainStep(c);
}

void UringLineServer::OnDrainLimit(Conn& c, int res) {
  c.timerArmed = false;
  if (res == -ETIME && !c.closing && !stopping_) {
    if (clock_.Now() < c.deadline) {
      ArmLimitTimer(c);  // as for the pace: not yet on the server's clock
      return;
    }
    CutOff(c);  // the client has not closed, or not taken its replies, within the limit
    return;
  }
  MaybeFree(c);
}

// Ends the connection with a reset, the last replies' send included: a client behind a closed
// window learns of it at once rather than at its next window probe.
void UringLineServer::CutOff(Conn& c) {
  const linger reset{1, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  c.cutOff = true;
  if (c.sending) Cancel(c, kSend);
  Close(c);
}

// Stops reading and lets the send in flight, if any, end; the descriptor closes once no
// operation refers to the connection any more, so no completion can find it freed.
void UringLineServer::Close(Conn& c) {
  c.closing = true;
  if (c.recvArmed) Cancel(c, kRecv);
  if (c.timerArmed) Cancel(c, kDrainLimit);
  if (c.waitArmed) Cancel(c, kDrainWait);
  MaybeFree(c);
}

void UringLineServer::MaybeFree(Conn& c) {
  // On the stop, Shutdown() frees every connection once all operations have ended.
  if (!c.closing || stopping_) return;
  if (c.recvArmed || c.timerArmed || c.waitArmed || c.sending || c.dirty) return;
  close(c.fd);
  GiveBack(c.out);
  if (c.prev) c.prev->next = c.next;
  else conns_ = c.next;
  if (c.next) c.next->prev = c.prev;
  connections.fetch_sub(1, std::memory_order_relaxed);
  delete &c;
}

// After a pass over the completions: the replies of each connection go out in one send.
void UringLineServer::Flush() {
  if (stopping_) dirty_.clear();
  for (Conn* c : dirty_) {
    if (!c->dirty) continue;
    c->dirty = false;
    if (c->out && c->out->empty()) GiveBack(c->out);
    if (c->out && !c->sending) {
      c->sending = c->out;
      c->out = nullptr;
      Send(*c);
    } else if (c->draining && !c->sending) {
      StartDrain(*c);
    }
    if (c->closing) MaybeFree(*c);
  }
  dirty_.clear();
  // The allocator keeps freed pages of this thread's arena for reuse; once a few large reply
  // buffers have gone, give them back to the system, at most once a pass. The receive
  // buffers' pages go too: a flood from such clients touched them all, and between passes
  // every buffer is the kernel's, unwritten until the next io_uring_enter (which faults in
  // fresh pages as it needs them).
  if (bigFreed_ >= kTrimAfter) {
    malloc_trim(0);
    madvise(bufMemory_, kBufferBytes, MADV_DONTNEED);
    bigFreed_ = 0;
  }
  if (buffersReturned_) {
    io_uring_buf_ring_advance(bufRing_, static_cast<int>(buffersReturned_));
    buffersReturned_ = 0;
  }
}

std::string* UringLineServer::TakeBuffer() {
  if (pool_.empty()) return new std::string;
  std::string* b = pool_.back();
  pool_.pop_back();
  return b;
}

void UringLineServer::GiveBack(std::string*& buffer) {
  if (!buffer) return;
  if (buffer->capacity() > kMaxPooled || pool_.size() >= kPoolSize) {
    // Only a client that sends faster than it reads grows a buffer past the pool's size.
    if (buffer->capacity() > kMaxPooled) bigFreed_ += buffer->capacity();
    delete buffer;
  } else {
    buffer->clear();
    pool_.push_back(buffer);
  }
  buffer = nullptr;
}

// The stop: every socket is shut down, so what waits on it completes, and whatever is still
// pending is cancelled; the loop then reaps until no operation refers to anything of ours.
void UringLineServer::Shutdown() {
  for (Listener& l : listeners_) shutdown(l.fd, SHUT_RDWR);
  for (Conn* c = conns_; c; c = c->next) shutdown(c->fd, SHUT_RDWR);
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL);
  io_uring_sqe_set_data64(sqe, kNoted);
  while (inFlight_ > 0) Reap();
  while (Conn* c = conns_) {
    conns_ = c->next;
    close(c->fd);
    GiveBack(c->out);
    GiveBack(c->sending);
    connections.fetch_sub(1, std::memory_order_relaxed);
    delete c;
  }
}

void UringLineServer::TearDown() {
  for (Listener& l : listeners_) close(l.fd);
  listeners_.clear();
  if (ringUp_) io_uring_queue_exit(&ring_);  // unregisters the buffer ring too
  if (bufRing_) munmap(bufRing_, kBuffers * sizeof(io_uring_buf));
  if (bufMemory_) munmap(bufMemory_, kBufferBytes);
  for (std::string* b : pool_) delete b;
  pool_.clear();
}

}  // namespace

std::unique_ptr<LineServerBackend> MakeUringLineServer(uint16_t port,
                                                       std::chrono::milliseconds drainLimit,
                                                       const Clock& clock) {
  auto server = std::make_unique<UringLineServer>(drainLimit, clock);
  if (!server->Start(port)) return nullptr;
  return server;
}
