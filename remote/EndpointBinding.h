// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Binds a ZeroMQ socket to an endpoint as the rules of Endpoint.h say, for both of the
// program's sockets.
//
// An ipc:// endpoint naming a file is bound here, not by ZeroMQ (which first unlinks whatever
// is at the path, a regular file or another program's live socket alike): the Unix socket is
// bound by this code, and bind(2) never replaces anything. When the path is taken:
//   - by anything that is not a socket: refused, the file left as it is;
//   - by a socket that accepts a connection: refused, another program serves it;
//   - by a socket that refuses connections (left behind by a program that ended): removed,
//     and the path bound again.
// The bound socket is handed to ZeroMQ (ZMQ_USE_FD). At destruction the socket file is
// removed if it is still the one bound here.
#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <zmq.hpp>

// An endpoint that the rules refuse or that cannot be bound; what() says why, without the
// endpoint.
class EndpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EndpointBinding {
 public:
  // Binds `socket` (ZMQ_IPV6 set as the rules say); throws EndpointError.
  EndpointBinding(zmq::socket_t& socket, const std::string& endpoint);
  ~EndpointBinding();  // removes the ipc socket file if it is still ours
  EndpointBinding(const EndpointBinding&) = delete;
  EndpointBinding& operator=(const EndpointBinding&) = delete;

  // The endpoint as bound, a wildcard port resolved.
  const std::string& Bound() const { return bound_; }
  // A TCP port asked as "*" or 0, or ipc://*: where it was bound is worth telling.
  bool Wildcard() const { return wildcard_; }

 private:
  std::string bound_;
  bool wildcard_ = false;
  std::string ipcPath_;  // the socket file bound here, if any
  dev_t device_ = 0;
  ino_t inode_ = 0;
};
