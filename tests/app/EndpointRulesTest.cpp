// SPDX-License-Identifier: GPL-3.0-or-later
// The rules of --stream's and --control's endpoints, in one table: what the rules say of each
// endpoint alone (remote/Endpoint.h, a pure function) where they can tell, and what the real
// program does with it: its exit status, its line on standard error, and what is left behind
// (a file untouched, another program's socket still served, a stale socket replaced, the
// program's own socket file removed at its exit).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Endpoint.h"
#include "RecordingFiles.h"
#include "XSession.h"

namespace {

using namespace std::chrono_literals;
using Verdict = EndpointCheck::Verdict;

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A Unix socket at `path`, as another program holds it: listening (it serves the path) or not
// (it bound the path and ended without removing it: a stale socket).
struct UnixSocket {
  UnixSocket(const std::string& path, bool listening) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    const sockaddr_un address = UnixAddress(path);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (listening) ::listen(fd, 4);
  }
  ~UnixSocket() { ::close(fd); }
  // A connection made to it arrives (it is still reachable).
  bool Accepts(const std::string& path) const {
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = UnixAddress(path);
    const bool connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    pollfd p{fd, POLLIN, 0};
    const bool arrived = connected && ::poll(&p, 1, 2000) == 1;
    if (arrived) ::close(::accept(fd, nullptr, nullptr));
    ::close(client);
    return arrived;
  }
  int fd;
};

// Whether a ZeroMQ socket answers at `endpoint` (ipc://PATH, tcp://A.B.C.D:PORT or
// tcp://[V6]:PORT): a connection gets ZMTP's greeting signature, 0xFF ... 0x7F.
bool Answers(const std::string& endpoint) {
  int fd = -1;
  if (endpoint.rfind("ipc://", 0) == 0) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = UnixAddress(endpoint.substr(6));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd = (::close(fd), -1);
  } else {
    const std::string hostPort = endpoint.substr(6);
    const size_t colon = hostPort.rfind(':');
    std::string host = hostPort.substr(0, colon);
    const std::string port = hostPort.substr(colon + 1);
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    // Either family, as the address is written.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
      fd = ::socket(found->ai_family, SOCK_STREAM, 0);
      if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) fd = (::close(fd), -1);
      ::freeaddrinfo(found);
    }
  }
  if (fd < 0) return false;
  unsigned char greeting[10];
  size_t got = 0;
  while (got < sizeof greeting) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    const ssize_t n = ::recv(fd, greeting + got, sizeof greeting - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == sizeof greeting && greeting[0] == 0xff && greeting[9] == 0x7f;
}

// A TCP port free on loopback just now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool IsSocket(const std::string& path) {
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0 && S_ISSOCK(s.st_mode);
}
bool Exists(const std::string& path) {
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0;
}

std::string Quote(const std::string& text) {  // `text` as a regular expression matching itself
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(EndpointRules, EachEndpointIsTakenOrRefusedAsTheRulesSay) {
  TempDir dir;
  const std::string path = dir / "socket";  // every ipc case's path
  const std::string port = std::to_string(FreePort());
  const std::string line = "kestrix-ain: Endpoint '";
  std::optional<UnixSocket> other;  // another program's socket, for the cases that need one

  struct Case {
    std::string what;
    std::string option;    // "stream" or "control"
    std::string endpoint;  // ipc cases use `path`
    std::function<void()> scene;  // what is at `path` before the program starts
    std::optional<Verdict> rule;  // what the rules say alone, when they can tell
    int status;                   // exit status; 0: it started, and SIGTERM ended it
    std::string err;              // a regular expression for its first line on standard error
                                  // (empty: none); its first group is the endpoint bound
    std::function<void(const std::string& bound)> running;  // checks while it runs (status 0)
    std::function<void()> ended;  // checks after it has ended
  };
  auto keepsFile = [&] { EXPECT_EQ(ReadText(path), "precious data\n") << "the file was touched"; };
  auto regularFile = [&] { std::ofstream(path) << "precious data\n"; };
  auto otherProgram = [&] { other.emplace(path, true); };
  auto otherStillServes = [&] {
    EXPECT_TRUE(IsSocket(path));
    EXPECT_TRUE(other->Accepts(path)) << "the other program's socket no longer answers";
  };
  auto staleSocket = [&] { UnixSocket(path, false); };
  auto answers = [](const std::string& bound) { EXPECT_TRUE(Answers(bound)) << bound; };
  auto removed = [&] { EXPECT_FALSE(Exists(path)) << "the program's socket file was left behind"; };
  const std::string cannotStream = "kestrix-ain: cannot stream on ", cannotControl =
                                                                        "kestrix-ain: cannot bind the control socket to ";
  const std::string ipc = "ipc://" + path;

  const std::vector<Case> cases = {
      {"a regular file at an ipc path", "stream", ipc, regularFile, Verdict::Ok, 1,
       Quote(cannotStream + ipc + ": " + path + " exists and is not a socket"), nullptr, keepsFile},
      {"a regular file at an ipc path", "control", ipc, regularFile, Verdict::Ok, 1,
       Quote(cannotControl + ipc + ": " + path + " exists and is not a socket"), nullptr, keepsFile},
      {"another program's live socket", "stream", ipc, otherProgram, Verdict::Ok, 1,
       Quote(cannotStream + ipc + ": " + path + " is in use by another program"), nullptr, otherStillServes},
      {"another program's live socket", "control", ipc, otherProgram, Verdict::Ok, 1,
       Quote(cannotControl + ipc + ": " + path + " is in use by another program"), nullptr, otherStillServes},
      {"a stale socket is replaced, and removed at the end", "stream", ipc, staleSocket, Verdict::Ok, 0, "",
       [&](const std::string&) { answers(ipc); }, removed},
      {"a stale socket is replaced, and removed at the end", "control", ipc, staleSocket, Verdict::Ok, 0, "",
       [&](const std::string&) { answers(ipc); }, removed},
      {"a socket file no longer the program's is left at the end", "stream", ipc, nullptr, Verdict::Ok, 0, "",
       [&](const std::string&) {
         answers(ipc);
         ::unlink(path.c_str());
         regularFile();
       },
       keepsFile},
      {"TCP port 5201", "stream", "tcp://127.0.0.1:5201", nullptr, Verdict::UsageError, 2,
       Quote(line + "tcp://127.0.0.1:5201' of option 'stream': TCP port 5201 is the program's line server's."), nullptr,
       nullptr},
      {"TCP port 5201 with leading zeros", "control", "tcp://*:05201", nullptr, Verdict::UsageError, 2,
       Quote(line + "tcp://*:05201' of option 'control': TCP port 5201 is the program's line server's."), nullptr,
       nullptr},
      {"inproc", "stream", "inproc://kx", nullptr, Verdict::UsageError, 2,
       Quote(line + "inproc://kx' of option 'stream': an inproc:// endpoint is reachable from inside the program "
                    "only; use tcp:// or ipc://."),
       nullptr, nullptr},
      {"inproc", "control", "inproc://kx", nullptr, Verdict::UsageError, 2,
       Quote(line + "inproc://kx' of option 'control': an inproc:// endpoint is reachable from inside the program "
                    "only; use tcp:// or ipc://."),
       nullptr, nullptr},
      {"a port past 65535", "control", "tcp://127.0.0.1:70000", nullptr, Verdict::BindError, 1,
       Quote(cannotControl + "tcp://127.0.0.1:70000: Invalid argument (port out of range)"), nullptr, nullptr},
      {"IPv6 loopback", "stream", "tcp://[::1]:" + port, nullptr, Verdict::Ok, 0, "",
       [&](const std::string&) { answers("tcp://[::1]:" + port); }, nullptr},
      {"leading zeros: the port's number", "control", "tcp://127.0.0.1:000" + port, nullptr, Verdict::Ok, 0, "",
       [&](const std::string&) { answers("tcp://127.0.0.1:" + port); }, nullptr},
      {"a wildcard port is told", "stream", "tcp://127.0.0.1:*", nullptr, Verdict::Ok, 0,
       R"(kestrix-ain: streaming on (tcp://127\.0\.0\.1:[1-9][0-9]*))", answers, nullptr},
      {"a wildcard port on IPv6 is told", "control", "tcp://[::1]:*", nullptr, Verdict::Ok, 0,
       R"(kestrix-ain: control requests on (tcp://\[::1\]:[1-9][0-9]*))", answers, nullptr},
      {"port 0 on every interface serves both families", "stream", "tcp://*:0", nullptr, Verdict::Ok, 0,
       R"(kestrix-ain: streaming on tcp://\[::\]:([1-9][0-9]*))",
       [](const std::string& p) {
         EXPECT_TRUE(Answers("tcp://127.0.0.1:" + p)) << p;
         EXPECT_TRUE(Answers("tcp://[::1]:" + p)) << p;
       },
       nullptr},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ": --" + c.option + " " + c.endpoint);
    ::unlink(path.c_str());
    other.reset();
    if (c.scene) c.scene();
    if (c.rule) {
      const EndpointCheck check = CheckEndpoint(c.endpoint);
      EXPECT_EQ(check.verdict, *c.rule) << check.reason;
    }
    std::vector<std::string> env = {"LANG=C", "LC_ALL=C", "LD_LIBRARY_PATH=", "DISPLAY=", "WAYLAND_DISPLAY="};
    // Refused: before anything needs a display (reaching Qt without one would fail otherwise).
    env.push_back(c.status == 0 ? "QT_QPA_PLATFORM=offscreen" : "QT_QPA_PLATFORM=xcb");
    env.push_back("XDG_RUNTIME_DIR=" + dir.Path());
    ChildProcess app(KESTRIX_AIN_EXE, env, {"--demo", "--" + c.option, c.endpoint});
    std::smatch found;
    std::string ours;  // the program's own lines on standard error (not Qt's)
    std::string firstOurs;
    if (c.status != 0) {
      EXPECT_EQ(app.WaitExit(), c.status);
      const std::string err = app.Err();
      const std::string first = FirstLine(err);
      EXPECT_TRUE(std::regex_match(first, std::regex(c.err))) << first;
      if (c.status == 2) EXPECT_EQ(err.substr(first.size() + 1, 7), "Usage: ") << err;
      if (c.status == 1) EXPECT_EQ(err, first + "\n");
      EXPECT_EQ(app.Out(), "");
    } else {
      ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
      const std::string err = app.Err();
      for (size_t at = err.find("kestrix-ain: "); at != std::string::npos; at = err.find("kestrix-ain: ", at + 1))
        ours += FirstLine(err.substr(at)) + "\n";
      if (c.err.empty()) {
        EXPECT_EQ(ours, "");
      } else {
        firstOurs = FirstLine(ours);
        ASSERT_TRUE(std::regex_match(firstOurs, found, std::regex(c.err))) << ours;
      }
      if (c.running) c.running(found.size() > 1 ? found[1].str() : c.endpoint);
      app.Signal(SIGTERM);
      EXPECT_EQ(app.WaitExit(), 0) << app.Err();
    }
    if (c.ended) c.ended();
  }
}

}  // namespace
