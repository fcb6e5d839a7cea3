// SPDX-License-Identifier: GPL-3.0-or-later
// Load client for line servers: N connections, each with P requests in flight, on one
// thread. Counts whole replies for a fixed time after a warm-up. It drives the connections
// through io_uring (one system call per pass for all of them, so that the client is not what
// bounds the rate), or with epoll where the kernel has no io_uring.
//   load-client rate <port> <connections> <in-flight> <seconds> <scale|ping>
//   load-client idle <port> <connections>   (opens them, prints "open", holds them until killed)
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

struct Conn {
  int fd;
  size_t pendingBytes = 0;  // bytes of a reply not yet complete
};

// What each connection sends and gets back, and the P requests it starts with.
struct Load {
  Load(bool ping, int inFlight)
      : request(ping ? "PING\r\n" : "SCALE 1\n"),
        replySize(ping ? std::strlen("+PONG\r\n") : std::strlen("Label -> 1\r\n")) {
    for (int i = 0; i < inFlight; ++i) burst += request;
  }
  std::string request;
  size_t replySize;
  std::string burst;
};

// A second of warm-up, then `seconds` of counting: Ended() says when to stop and starts the
// count over when the warm-up ends.
class Window {
 public:
  explicit Window(double seconds)
      : measureFrom_(Clock::now() + std::chrono::seconds(1)),
        end_(measureFrom_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}
  bool Ended(uint64_t& replies) {
    const auto now = Clock::now();
    if (now >= end_) return true;
    if (!measuring_ && now >= measureFrom_) {
      measuring_ = true;
      replies = 0;
    }
    return false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point measureFrom_;
  Clock::time_point end_;
  bool measuring_ = false;
};

int RateEpoll(uint16_t port, int connections, int inFlight, double seconds, bool ping) {
  const Load load(ping, inFlight);
  const std::string& request = load.request;
  const size_t replySize = load.replySize;
  const std::string& burst = load.burst;

  const int ep = epoll_create1(0);
  std::vector<Conn> conns(connections);
  for (int i = 0; i < connections; ++i) {
    conns[i].fd = Connect(port);
    epoll_event ev{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    if (write(conns[i].fd, burst.data(), burst.size()) < 0) return 1;
  }
  Window window(seconds);
  uint64_t replies = 0;
  std::string more;
  std::vector<epoll_event> events(1024);
  char buf[65536];
  for (;;) {
    if (window.Ended(replies)) break;
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < n; ++e) {
      Conn& c = conns[events[e].data.u32];
      const ssize_t got = read(c.fd, buf, sizeof buf);
      if (got <= 0) {
        std::fprintf(stderr, "connection closed by the server\n");
        return 1;
      }
      c.pendingBytes += static_cast<size_t>(got);
      const size_t whole = c.pendingBytes / replySize;
      c.pendingBytes %= replySize;
      replies += whole;
      more.clear();
      for (size_t i = 0; i < whole; ++i) more += request;  // keep P in flight
      if (!more.empty() && write(c.fd, more.data(), more.size()) < 0) return 1;
    }
  }
  std::printf("%.0f\n", static_cast<double>(replies) / seconds);
  return 0;
}

// The same load through io_uring: a multishot receive per connection into a shared ring of
// buffers, and per connection one send at a time of as many requests as whole replies came.
int RateUring(io_uring& ring, uint16_t port, int connections, int inFlight, double seconds,
              bool ping) {
  const Load load(ping, inFlight);
  const std::string& request = load.request;
  const size_t replySize = load.replySize;
  const std::string& burst = load.burst;

  constexpr unsigned kBuffers = 2048;
  constexpr unsigned kBufferSize = 1024;
  void* ringMemory = mmap(nullptr, kBuffers * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                          MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(ringMemory);
  reg.ring_entries = kBuffers;
  reg.bgid = 0;
  if (ringMemory == MAP_FAILED || io_uring_register_buf_ring(&ring, &reg, 0) < 0) {
    std::fprintf(stderr, "could not set up the buffer ring\n");
    return 1;
  }
  auto* br = static_cast<io_uring_buf_ring*>(ringMemory);
  io_uring_buf_ring_init(br);
  std::vector<char> memory(size_t{kBuffers} * kBufferSize);
  const int mask = io_uring_buf_ring_mask(kBuffers);
  for (unsigned i = 0; i < kBuffers; ++i) {
    io_uring_buf_ring_add(br, memory.data() + size_t{i} * kBufferSize, kBufferSize,
                          static_cast<unsigned short>(i), mask, static_cast<int>(i));
  }
  io_uring_buf_ring_advance(br, kBuffers);

  struct UConn {
    int fd;
    size_t pendingBytes = 0;  // bytes of a reply not yet complete
    size_t owed = 0;          // requests to send once the send in flight has ended
    size_t unsent = 0;        // bytes of the send in flight (the tail of `burst`)
    bool listed = false;
  };
  constexpr uint64_t kSendBit = 1ull << 63;
  std::vector<UConn> conns(connections);
  std::vector<int> toSend;
  auto sqe = [&] {
    io_uring_sqe* e = io_uring_get_sqe(&ring);
    while (!e) {
      io_uring_submit(&ring);
      e = io_uring_get_sqe(&ring);
    }
    return e;
  };
  auto armRecv = [&](int i) {
    io_uring_sqe* e = sqe();
    io_uring_prep_recv_multishot(e, conns[i].fd, nullptr, 0, 0);
    e->flags |= IOSQE_BUFFER_SELECT;
    e->buf_group = 0;
    io_uring_sqe_set_data64(e, static_cast<uint64_t>(i));
  };
  auto send = [&](int i) {
    UConn& c = conns[i];
    io_uring_sqe* e = sqe();
    io_uring_prep_send(e, c.fd, burst.data() + burst.size() - c.unsent, c.unsent, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(e, kSendBit | static_cast<uint64_t>(i));
  };
  for (int i = 0; i < connections; ++i) {
    conns[i].fd = Connect(port);
    if (write(conns[i].fd, burst.data(), burst.size()) < 0) return 1;
    armRecv(i);
  }
  Window window(seconds);
  uint64_t replies = 0;
  unsigned returned = 0;
  for (;;) {
    if (window.Ended(replies)) break;
    __kernel_timespec wait{0, 100'000'000};
    io_uring_cqe* first = nullptr;
    io_uring_submit_and_wait_timeout(&ring, &first, 1, &wait, nullptr);
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      const int i = static_cast<int>(cqe->user_data & ~kSendBit);
      UConn& c = conns[i];
      if (cqe->user_data & kSendBit) {
        if (cqe->res < 0) return 1;
        c.unsent -= static_cast<size_t>(cqe->res);
        if (c.unsent == 0 && c.owed) {
          c.unsent = c.owed * request.size();
          c.owed = 0;
        }
        if (c.unsent) send(i);
        continue;
      }
      if (cqe->res <= 0 && cqe->res != -ENOBUFS) {
        std::fprintf(stderr, "connection closed by the server\n");
        return 1;
      }
      if (cqe->res > 0) {
        const unsigned id = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
        io_uring_buf_ring_add(br, memory.data() + size_t{id} * kBufferSize, kBufferSize,
                              static_cast<unsigned short>(id), mask, static_cast<int>(returned++));
        c.pendingBytes += static_cast<size_t>(cqe->res);
        const size_t whole = c.pendingBytes / replySize;
        c.pendingBytes %= replySize;
        replies += whole;
        c.owed += whole;  // keep P in flight
        if (whole && !c.listed) {
          c.listed = true;
          toSend.push_back(i);
        }
      }
      if (!(cqe->flags & IORING_CQE_F_MORE)) armRecv(i);
    }
    io_uring_cq_advance(&ring, seen);
    if (returned) {
      io_uring_buf_ring_advance(br, static_cast<int>(returned));
      returned = 0;
    }
    for (int i : toSend) {
      UConn& c = conns[i];
      c.listed = false;
      if (c.unsent || !c.owed) continue;  // the send in flight takes them when it ends
      c.unsent = c.owed * request.size();
      c.owed = 0;
      send(i);
    }
    toSend.clear();
  }
  std::printf("%.0f\n", static_cast<double>(replies) / seconds);
  return 0;
}

int Rate(uint16_t port, int connections, int inFlight, double seconds, bool ping) {
  io_uring ring;
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
  params.cq_entries = 16384;
  if (io_uring_queue_init_params(1024, &ring, &params) < 0) {
    return RateEpoll(port, connections, inFlight, seconds, ping);
  }
  return RateUring(ring, port, connections, inFlight, seconds, ping);
}

int Idle(uint16_t port, int connections) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) fds.push_back(Connect(port));
  std::printf("open\n");
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "rate" && argc == 7) {
    return Rate(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]),
                std::atof(argv[5]), std::strcmp(argv[6], "ping") == 0);
  }
  if (mode == "idle" && argc == 4) {
    return Idle(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  std::fprintf(stderr,
               "usage: %s rate <port> <connections> <in-flight> <seconds> <scale|ping>\n"
               "       %s idle <port> <connections>\n",
               argv[0], argv[0]);
  return 2;
}
