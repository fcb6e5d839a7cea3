// Load client for line servers: N connections, each with P requests in flight, on one
// thread with epoll. Counts whole replies for a fixed time after a warm-up.
//   load-client rate <port> <connections> <in-flight> <seconds> <scale|ping>
//   load-client idle <port> <connections>   (opens them, prints "open", holds them until killed)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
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

int Rate(uint16_t port, int connections, int inFlight, double seconds, bool ping) {
  const std::string request = ping ? "PING\r\n" : "SCALE 1\n";
  const size_t replySize = ping ? std::strlen("+PONG\r\n") : std::strlen("Label -> 1\r\n");
  std::string burst;
  for (int i = 0; i < inFlight; ++i) burst += request;

  const int ep = epoll_create1(0);
  std::vector<Conn> conns(connections);
  for (int i = 0; i < connections; ++i) {
    conns[i].fd = Connect(port);
    epoll_event ev{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    if (write(conns[i].fd, burst.data(), burst.size()) < 0) return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::seconds(1);
  const auto end = measureFrom + std::chrono::duration<double>(seconds);
  bool measuring = false;
  uint64_t replies = 0;
  std::string more;
  std::vector<epoll_event> events(1024);
  char buf[65536];
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (!measuring && now >= measureFrom) {
      measuring = true;
      replies = 0;
    }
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
