// SPDX-License-Identifier: GPL-3.0-or-later
#include "EndpointBinding.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Endpoint.h"

namespace {

constexpr int kBacklog = 100;  // ZeroMQ's own (ZMQ_BACKLOG's default)

std::string Reason(int error) { return std::strerror(error); }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class Probe { Answered, Refused, Unknown };

// Whether a program listens on the socket at `address`: a connection it accepts (or would,
// but for a full backlog) says so; a refused one says nobody does.
Probe ProbeSocket(const sockaddr_un& address, int& error) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return Probe::Unknown;
  }
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  error = rc == 0 ? 0 : errno;
  ::close(fd);
  if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return Probe::Answered;
  if (error == ECONNREFUSED) return Probe::Refused;
  return Probe::Unknown;
}

// A listening Unix socket bound at `path`, never replacing anything there but a socket
// nobody answers on; its file's identity in `bound`.
int BindIpcPath(const std::string& path, struct stat& bound) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw EndpointError(Reason(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.data(), path.size());

  bool staleRemoved = false;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw EndpointError(Reason(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      if (::listen(fd, kBacklog) != 0 || ::lstat(path.c_str(), &bound) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());  // the file bind() has just made
        throw EndpointError(Reason(error));
      }
      return fd;
    }
    const int error = errno;
    ::close(fd);
    if (error != EADDRINUSE) throw EndpointError(Reason(error));

    struct stat there {};
    if (::lstat(path.c_str(), &there) != 0) {
      if (errno == ENOENT && !staleRemoved) {  // gone meanwhile: bind once more
        staleRemoved = true;
        continue;
      }
      throw EndpointError(Reason(errno));
    }
    if (!S_ISSOCK(there.st_mode)) throw EndpointError(path + " exists and is not a socket");
    // Another stale socket after the one removed: someone else is binding here too.
    if (staleRemoved) throw EndpointError(path + " is in use by another program");
    int probeError = 0;
    switch (ProbeSocket(address, probeError)) {
      case Probe::Answered:
        throw EndpointError(path + " is in use by another program");
      case Probe::Unknown:
        throw EndpointError("cannot tell whether " + path + " is in use: " + Reason(probeError));
      case Probe::Refused:
        break;
    }
    // Left behind by a program that has ended: removed, if it is still the file probed.
    struct stat again {};
    if (::lstat(path.c_str(), &again) == 0 && SameFile(again, there) && ::unlink(path.c_str()) != 0 &&
        errno != ENOENT)
      throw EndpointError("cannot remove the stale socket " + path + ": " + Reason(errno));
    staleRemoved = true;
  }
}

}  // namespace

EndpointBinding::EndpointBinding(zmq::socket_t& socket, const std::string& endpoint) {
  const EndpointCheck check = CheckEndpoint(endpoint);
  if (check.verdict != EndpointCheck::Verdict::Ok) throw EndpointError(check.reason);
  wildcard_ = check.wildcard;
  try {
    socket.set(zmq::sockopt::ipv6, check.ipv6);
  } catch (const zmq::error_t& e) {
    throw EndpointError(e.what());
  }

  int fd = -1;
  struct stat bound {};
  if (!check.ipcPath.empty()) fd = BindIpcPath(check.ipcPath, bound);
  try {
    if (fd >= 0) socket.set(zmq::sockopt::use_fd, fd);
    socket.bind(check.endpoint);
  } catch (const zmq::error_t& e) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(check.ipcPath.c_str());
    }
    throw EndpointError(e.what());
  }
  if (fd >= 0) {
    // ZeroMQ owns the socket from here on, and does not remove its file (USE_FD): we do.
    const int none = -1;
    zmq_setsockopt(socket.handle(), ZMQ_USE_FD, &none, sizeof none);
    ipcPath_ = check.ipcPath;
    device_ = bound.st_dev;
    inode_ = bound.st_ino;
  }
  bound_ = socket.get(zmq::sockopt::last_endpoint);
}

EndpointBinding::~EndpointBinding() {
  if (ipcPath_.empty()) return;
  struct stat there {};
  if (::lstat(ipcPath_.c_str(), &there) == 0 && S_ISSOCK(there.st_mode) && there.st_dev == device_ &&
      there.st_ino == inode_)
    ::unlink(ipcPath_.c_str());
}
