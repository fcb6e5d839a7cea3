#pragma once
#include <cstdint>
#include <memory>

// The TCP line-command server. Listens from construction to destruction; serves clients on
// threads of its own and never touches anything else of the program.
class LineServer {
 public:
  // Binds and listens on `port` (0: any free port) on every IPv4 and, where the system has
  // it, every IPv6 address. Throws std::runtime_error with "Could not bind socket. Address
  // and port are already in use." when a socket cannot be bound.
  explicit LineServer(uint16_t port);
  ~LineServer();  // stops accepting, closes every connection without a reply, joins
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // The port the server listens on.
  uint16_t DefaultPort() const { return port_; }

 private:
  uint16_t port_;
};
