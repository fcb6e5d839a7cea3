// SPDX-License-Identifier: GPL-3.0-or-later
#include "LineServer.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "LineServerBackend.h"

struct LineServer::Impl {
  std::unique_ptr<LineServerBackend> backend;
};

LineServer::LineServer(uint16_t port, std::chrono::milliseconds drainLimit, const Clock& clock)
    : impl_(std::make_unique<Impl>()) {
  // KX_LINE_SERVER_LOOP=asio keeps to the Asio loop even where io_uring works, so that the
  // tests and the benchmark can exercise the loop that older kernels and sandboxes get.
  const char* loop = std::getenv("KX_LINE_SERVER_LOOP");
  if (!loop || std::string_view(loop) != "asio") {
    impl_->backend = MakeUringLineServer(port, drainLimit, clock);
  }
  if (!impl_->backend) impl_->backend = MakeAsioLineServer(port, drainLimit, clock);
}

LineServer::~LineServer() = default;

uint16_t LineServer::DefaultPort() const { return impl_->backend->port; }
bool LineServer::HasIPv6() const { return impl_->backend->ipv6; }
uint64_t LineServer::AcceptFailures() const {
  return impl_->backend->acceptFailures.load(std::memory_order_relaxed);
}
uint64_t LineServer::DrainReads() const {
  return impl_->backend->drainReads.load(std::memory_order_relaxed);
}
size_t LineServer::Connections() const {
  return impl_->backend->connections.load(std::memory_order_relaxed);
}

// Made as a plain system call: a sanitizer's recv() would take the null buffer for a write.
Dropped DropReceived(int fd) {
  Dropped result = Dropped::Nothing;
  for (int call = 0; call < 2; ++call) {
    const long n = syscall(SYS_recvfrom, fd, nullptr, size_t{1} << 30, MSG_TRUNC | MSG_DONTWAIT,
                           nullptr, nullptr);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return Dropped::End;  // the client's end of stream, or the connection failed
    }
    if (n < 0) break;
    result = Dropped::Some;
  }
  return result;
}
