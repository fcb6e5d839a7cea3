// SPDX-License-Identifier: GPL-3.0-or-later
// The monitor page's server on a real socket: only the listed files are served (no request
// path reaches the filesystem), a WebSocket opens only from the page's own origin and host,
// a browser's oversized message closes its socket, a browser that stops reading costs a
// bounded amount and skips updates, counted, and one that sends on without reading is closed;
// each HTTP connection gets one answer, and a request with a body none.
#include <gtest/gtest.h>

#include <QWebSocket>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "RecordingFiles.h"
#include "Wait.h"
#include "WebServer.h"

namespace {

void Write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// A page folder: index.html, app.js, and the list naming them (or `list` as given).
struct Page {
  TempDir dir;
  explicit Page(const std::string& list = "index.html\napp.js\n") {
    Write(dir / "index.html", "<!doctype html><title>page</title>");
    Write(dir / "app.js", "console.log(1)");
    Write(dir / "secret.txt", "not listed");
    Write(dir / "assets.list", list);
  }
};

TEST(WebAssets, OnlyPlainListedFilesLoadAndAnythingElseIsRefusedWithWhy) {
  const struct {
    const char* list;
    const char* why;  // a part of the reason; null: loads
  } cases[] = {
      {"index.html\napp.js\n", nullptr},
      {"index.html\n../etc/passwd.txt\n", "not a plain relative path"},
      {"index.html\n/etc/hosts.txt\n", "not a plain relative path"},
      {"index.html\na//b.js\n", "not a plain relative path"},
      {"index.html\n./app.js\n", "not a plain relative path"},
      {"index.html\napp js.js\n", "not a plain relative path"},
      {"index.html\napp.sh\n", "a type the page does not serve"},
      {"index.html\nmissing.js\n", "cannot be read"},
      {"app.js\n", "does not list index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    Page page(c.list);
    WebAssets assets;
    std::string why;
    EXPECT_EQ(assets.Load(page.dir.Path(), why), c.why == nullptr) << why;
    if (c.why != nullptr) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      EXPECT_EQ(assets.Count(), 0u);
    }
  }
  Page page;
  WebAssets assets;
  std::string why;
  ASSERT_TRUE(assets.Load(page.dir.Path(), why));
  EXPECT_EQ(assets.Find("/")->body, "<!doctype html><title>page</title>");
  EXPECT_EQ(assets.Find("/app.js")->mime, "text/javascript; charset=utf-8");
  for (const char* path : {"/secret.txt", "/../app.js", "/%61pp.js", "/assets.list", "//app.js", "app.js"})
    EXPECT_EQ(assets.Find(path), nullptr) << path;
}

TEST(WebSocketOrigin, ThePagesOwnOriginAndAHostOfThisProgramOnly) {
  const QStringList hosts{"localhost", "127.0.0.1", "[::1]"};
  const struct {
    const char* origin;
    const char* host;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://localhost:8080", "localhost:8080", true},
      {"http://LOCALHOST:8080", "LOCALHOST:8080", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://evil.example:8080", "127.0.0.1:8080", false},     // another site's page
      {"http://evil.example:8080", "evil.example:8080", false},  // its name rebound to this machine
      {"https://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://127.0.0.1", "127.0.0.1", false},  // port 80 is not this server's
      {"null", "127.0.0.1:8080", false},
      {"", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WebSocketOriginAllowed(c.origin, c.host, 8080, hosts), c.allowed) << c.origin << " " << c.host;
}

// One request over a plain socket on another thread (the server needs this thread's event
// loop): everything the server answered until it closed or 5 s passed.
std::string Exchange(quint16 port, const std::string& request) {
  auto done = std::async(std::launch::async, [port, request] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[4096];
      // Until the head, and the body its Content-Length gives (none after a 101).
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(n));
        const size_t end = answer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t length = 0;
        if (const size_t at = answer.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(answer.substr(at + 16));
        if (answer.size() >= end + 4 + length) break;
      }
    }
    ::close(fd);
    return answer;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        std::chrono::seconds(10)));
  return done.get();
}

struct ServerFixture : ::testing::Test {
  Page page;
  WebAssets assets;
  std::unique_ptr<WebServer> server;
  quint16 port = 0;
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(assets.Load(page.dir.Path(), why)) << why;
    WebServer::Limits limits;
    limits.maxQueuedBytes = 256 * 1024;
    server = std::make_unique<WebServer>(assets, limits);
    ASSERT_TRUE(server->Listen(QHostAddress::LocalHost, 0, why)) << why;
    port = server->Port();
  }
  QString Origin() const { return QString("http://127.0.0.1:%1").arg(port); }
  std::string Get(const std::string& target, const std::string& method = "GET") {
    return Exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
};

TEST_F(ServerFixture, ServesTheListedFilesAndNothingElse) {
  const std::string index = Get("/");
  EXPECT_EQ(index.rfind("HTTP/1.1 200", 0), 0u) << index;
  EXPECT_NE(index.find("<title>page</title>"), std::string::npos);
  EXPECT_NE(index.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(Get("/app.js").rfind("HTTP/1.1 200", 0), 0u);
  for (const char* path : {"/secret.txt", "/../secret.txt", "/%2e%2e/secret.txt", "/assets.list", "/nothing",
                           "/..%2fsecret.txt", "/index.html/"})
    EXPECT_EQ(Get(path).rfind("HTTP/1.1 404", 0), 0u) << path;
  EXPECT_EQ(Get("/", "POST").rfind("HTTP/1.1 405", 0), 0u);
  const std::string head = Get("/", "HEAD");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(head.find("<title>"), std::string::npos);
}

TEST_F(ServerFixture, AnOversizedRequestHeadIsTurnedAway) {
  const std::string answer =
      Exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(20000, 'x') + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 40);
}

// Everything the server sends until it closes (`closed`) or 5 s pass.
std::string UntilClosed(quint16 port, const std::string& request, bool& closed) {
  auto done = std::async(std::launch::async, [port, request, &closed] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    closed = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
      closed = n == 0 || (n < 0 && errno == ECONNRESET);
    }
    ::close(fd);
    return answer;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        std::chrono::seconds(10)));
  return done.get();
}

// Each connection gets one answer and is closed: one kept open after its answer would hold one
// of the few places for good, and a request body (none is ever needed) would be kept whole in
// memory by Qt HttpServer, so it is refused before it is read.
TEST_F(ServerFixture, AConnectionGetsOneAnswerAndIsClosedAndARequestWithABodyIsRefused) {
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    std::vector<std::string> statuses;
  } cases[] = {
      {"kept alive", get, {"HTTP/1.1 200"}},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", {"HTTP/1.1 200"}},
      {"pipelined", get + "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get, {"HTTP/1.1 200"}},
      {"a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n" + std::string(100000, 'b'),
       {"HTTP/1.1 413"}},
      {"a body after a GET", get + "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\nbbbb", {"HTTP/1.1 200"}},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n", {"HTTP/1.1 413"}},
      {"empty body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", {"HTTP/1.1 405"}},
  };
  for (const auto& c : cases) {
    bool closed = false;
    const std::string answer = UntilClosed(port, c.request, closed);
    EXPECT_TRUE(closed) << c.name;
    std::vector<std::string> statuses;
    for (size_t at = answer.find("HTTP/1."); at != std::string::npos; at = answer.find("HTTP/1.", at + 1))
      statuses.push_back(answer.substr(at, 12));
    EXPECT_EQ(statuses, c.statuses) << c.name;
  }
}

std::string Handshake(const std::string& origin, const std::string& host, const std::string& path = "/ws") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nOrigin: " +
         origin + "\r\n\r\n";
}

// A WebSocket handshake from a socket with a small receive buffer that the caller then reads
// nothing from (or, with `sendTimeoutSeconds`, sends on without waiting for ever). -1 when the
// connection fails.
int RawPeer(quint16 port, int sendTimeoutSeconds = 0) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (sendTimeoutSeconds > 0) {
    timeval timeout{sendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string handshake = Handshake("http://" + self, self);
  ::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL);
  return fd;
}

TEST_F(ServerFixture, AWebSocketFromAnotherSiteIsRefusedInTheHandshake) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const std::string ok = Exchange(port, Handshake("http://" + self, self));
  EXPECT_EQ(ok.rfind("HTTP/1.1 101", 0), 0u) << ok.substr(0, 40);
  for (const auto& [origin, host] : std::initializer_list<std::pair<std::string, std::string>>{
           {"http://evil.example", self},
           {"http://evil.example:" + std::to_string(port), "evil.example:" + std::to_string(port)}}) {
    const std::string refused = Exchange(port, Handshake(origin, host));
    EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << origin << ": " << refused.substr(0, 40);
  }
  EXPECT_EQ(Exchange(port, Handshake("http://" + self, self, "/other")).rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(server->RefusedOrigins(), 3u);
}

TEST_F(ServerFixture, ABrowsersMessagesReachTheServerAndAnOversizedOneClosesItsSocket) {
  QWebSocket browser(Origin());
  std::vector<WebClient*> clients;
  std::vector<QString> received;
  QObject::connect(server.get(), &WebServer::ClientConnected, [&](WebClient* client) {
    clients.push_back(client);
    QObject::connect(client, &WebClient::TextReceived, [&](const QString& text) { received.push_back(text); });
  });
  browser.open(QUrl(QString("ws://127.0.0.1:%1/ws").arg(port)));
  ASSERT_TRUE(WaitUntil([&] { return browser.state() == QAbstractSocket::ConnectedState && clients.size() == 1; }));
  browser.sendTextMessage(R"({"type":"hello"})");
  ASSERT_TRUE(WaitUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0], R"({"type":"hello"})");
  browser.sendTextMessage(QString(5000, 'x'));
  EXPECT_TRUE(WaitUntil([&] { return browser.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_TRUE(WaitUntil([&] { return server->Clients().empty(); }));
  EXPECT_EQ(received.size(), 1u);
}

// A browser that never reads: updates stop queueing at the bound and are counted as skipped;
// replies still go, up to twice the bound (past it, see APeerThatSendsAndNeverReadsItsAnswersIsClosed).
TEST_F(ServerFixture, ABrowserThatStopsReadingSkipsUpdatesAndHoldsABoundedAmount) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  WebClient* stalled = nullptr;
  QObject::connect(server.get(), &WebServer::ClientConnected, [&](WebClient* client) { stalled = client; });
  // A handshake from a socket that then reads nothing more.
  const int fd = RawPeer(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitUntil([&] { return stalled != nullptr; }));
  const QByteArray update(64 * 1024, 'u');
  int sent = 0;
  for (int i = 0; i < 400; ++i) {
    sent += stalled->SendBinary(update) ? 1 : 0;
    WaitUntil([] { return false; }, std::chrono::milliseconds(2));
  }
  EXPECT_GT(stalled->Skipped(), 0u);
  EXPECT_EQ(sent + static_cast<int>(stalled->Skipped()), 400);
  EXPECT_LE(stalled->Unsent(), 256 * 1024 + update.size() + 64);
  ::close(fd);
}

// Browsers that come and go give their places back: past the limits' worth of them the next
// one still opens.
TEST_F(ServerFixture, BrowsersThatLeaveGiveTheirPlacesBack) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const struct {
    const char* name;
    std::string request;
  } leaving[] = {{"dropping the connection", Handshake("http://" + self, self)},
                 {"a handshake Qt WebSockets refuses", "GET /ws HTTP/1.1\r\nHost: " + self +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://" + self + "\r\n\r\n"}};
  // Greeted as the program greets a page.
  QObject::connect(server.get(), &WebServer::ClientConnected, [](WebClient* client) { client->SendReply("hello"); });
  for (const auto& way : leaving) {
    for (int i = 0; i < 80; ++i) {
      const std::string answer = Exchange(port, way.request);
      ASSERT_EQ(answer.rfind("HTTP/1.1 503", 0), std::string::npos) << way.name << " " << i;
      ASSERT_TRUE(WaitUntil([&] { return server->Clients().empty(); })) << way.name << " " << i;
    }
    QWebSocket browser(Origin());
    browser.open(QUrl(QString("ws://127.0.0.1:%1/ws").arg(port)));
    EXPECT_TRUE(WaitUntil([&] { return browser.state() == QAbstractSocket::ConnectedState; })) << way.name;
  }
}

// A masked frame from a browser.
std::string Frame(int opcode, const std::string& payload) {
  std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// A peer that sends and never reads what it is answered (the pongs Qt WebSockets sends for its
// pings, the replies to its requests) is closed once that passes twice the queue's bound,
// before it grows the program's memory without end.
TEST_F(ServerFixture, APeerThatSendsAndNeverReadsItsAnswersIsClosed) {
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const struct {
    const char* name;
    std::string frame;
  } floods[] = {{"pings", Frame(0x9, std::string(125, 'p'))}, {"requests", Frame(0x1, R"({"type":"status"})")}};
  for (const auto& flood : floods) {
    WebClient* peer = nullptr;
    const auto connection = QObject::connect(server.get(), &WebServer::ClientConnected, [&](WebClient* client) {
      peer = client;
      QObject::connect(client, &WebClient::TextReceived, [client](const QString&) { client->SendReply(QString(2000, 'r')); });
    });
    const int fd = RawPeer(port, 1);
    ASSERT_GE(fd, 0) << flood.name;
    ASSERT_TRUE(WaitUntil([&] { return peer != nullptr; })) << flood.name;
    // 32 MiB of frames at most, from a thread of its own while the server's loop runs here.
    std::string burst;
    while (burst.size() < 64 * 1024) burst += flood.frame;
    std::atomic<bool> stop = false;
    auto sender = std::async(std::launch::async, [&] {
      for (int i = 0; i < 512 && !stop; ++i)
        if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) return;
    });
    EXPECT_TRUE(WaitUntil([&] { return server->Clients().empty(); }, std::chrono::seconds(20))) << flood.name;
    stop = true;
    sender.wait();
    ::close(fd);
    QObject::disconnect(connection);
    WaitUntil([&] { return server->Clients().empty(); });
  }
}

}  // namespace
