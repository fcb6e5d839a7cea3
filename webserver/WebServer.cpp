// SPDX-License-Identifier: GPL-3.0-or-later
#include "WebServer.h"

#include <QAbstractHttpServer>
#include <QHostInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QNetworkInterface>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The value of header `name` (lower case) in a request head, and how many times it came.
QByteArray HeaderValue(const QByteArray& head, const QByteArray& name, int& count) {
  QByteArray value;
  count = 0;
  const QList<QByteArray> lines = head.split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) continue;
    if (line.left(colon).trimmed().toLower() != name) continue;
    ++count;
    value = line.mid(colon + 1).trimmed();
  }
  return value;
}

bool IsWebSocketUpgrade(const QByteArray& head) {
  int count = 0;
  return HeaderValue(head, "upgrade", count).toLower() == "websocket";
}

QByteArray Status(int code, const char* text) {
  return "HTTP/1.1 " + QByteArray::number(code) + " " + text +
         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

bool WebSocketOriginAllowed(const QString& origin, const QString& host, quint16 port, const QStringList& hosts) {
  if (host.isEmpty() || origin != "http://" + host) return false;
  for (const QString& name : hosts) {
    if (host.compare(name + ":" + QString::number(port), Qt::CaseInsensitive) == 0) return true;
    if (port == 80 && host.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// The listening socket: reads each connection's head, then hands it on.
class WebFront : public QTcpServer {
 public:
  WebFront(WebServer& server) : QTcpServer(&server), server_(server) {}
  int open = 0;  // connections read or handed on, not yet closed

 protected:
  void incomingConnection(qintptr descriptor) override {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      return;
    }
    ++open;
    connect(socket, &QObject::destroyed, this, [this] { --open; });
    // What the peer sends beyond a head is not taken in until a reader wants it: a request body
    // or a pipelined flood stays in the kernel's buffers, not the program's.
    socket->setReadBufferSize(server_.limits_.maxHeadBytes + 1);
    if (open > server_.limits_.maxConnections) {
      socket->write(Status(503, "Service Unavailable"));
      socket->disconnectFromHost();
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      return;
    }
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    timer->start(server_.limits_.headTimeoutMs);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, timer] { ReadHead(socket, timer); });
  }

 private:
  void ReadHead(QTcpSocket* socket, QTimer* timer) {
    const QByteArray peeked = socket->peek(server_.limits_.maxHeadBytes + 1);
    const qsizetype end = peeked.indexOf("\r\n\r\n");
    if (end < 0) {
      if (peeked.size() > server_.limits_.maxHeadBytes) {
        socket->write(Status(431, "Request Header Fields Too Large"));
        socket->disconnectFromHost();
        disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
      }
      return;
    }
    disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
    disconnect(socket, &QTcpSocket::disconnected, socket, nullptr);
    const QByteArray head = peeked.left(end);
    if (IsWebSocketUpgrade(head)) {
      delete timer;  // Qt WebSockets has a handshake time-out of its own
      socket->setReadBufferSize(0);
      int origins = 0, hosts = 0;
      const QString origin = QString::fromLatin1(HeaderValue(head, "origin", origins));
      const QString host = QString::fromLatin1(HeaderValue(head, "host", hosts));
      const bool pathOk = head.startsWith("GET /ws ") || head.startsWith("GET /ws?");
      if (!pathOk || origins != 1 || hosts != 1 ||
          !WebSocketOriginAllowed(origin, host, server_.Port(), server_.hosts_)) {
        ++server_.refusedOrigins_;
        Refuse(socket, pathOk ? Status(403, "Forbidden") : Status(404, "Not Found"));
        return;
      }
      if (static_cast<int>(server_.clients_.size()) >= server_.limits_.maxClients) {
        Refuse(socket, Status(503, "Service Unavailable"));
        return;
      }
      server_.sockets_->handleConnection(socket);
      return;
    }
    // Only files are served, and Qt HttpServer would keep a request's whole body in memory: a
    // request that says it has one is refused here.
    int lengths = 0, encodings = 0;
    const QByteArray length = HeaderValue(head, "content-length", lengths);
    HeaderValue(head, "transfer-encoding", encodings);
    if (encodings > 0 || lengths > 1 || (lengths == 1 && length != "0")) {
      delete timer;
      Refuse(socket, Status(413, "Payload Too Large"));
      return;
    }
    // One request a connection (WebHttp closes it once answered), and the time-out runs on: a
    // connection kept open after its answer would hold one of the few places for good.
    timer->start(server_.limits_.headTimeoutMs);
    // Qt HttpServer takes it from here, and first parses what was peeked.
    addPendingConnection(socket);
    QMetaObject::invokeMethod(
        socket, [socket] { emit socket->readyRead(); }, Qt::QueuedConnection);
  }

  void Refuse(QTcpSocket* socket, const QByteArray& status) {
    socket->write(status);
    socket->disconnectFromHost();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
  }

  WebServer& server_;
};

// The listed files, and nothing else.
class WebHttp : public QAbstractHttpServer {
 public:
  WebHttp(const WebAssets& assets, QObject* parent) : QAbstractHttpServer(parent), assets_(assets) {}

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
    // One answer a connection: a request pipelined after the first is not read.
    if (socket->state() != QAbstractSocket::ConnectedState) return true;
    Answer(request, socket);
    disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
    socket->disconnectFromHost();
    return true;
  }
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override {
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
  }

 private:
  void Answer(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    const auto method = request.method();
    if (method != QHttpServerRequest::Method::Get && method != QHttpServerRequest::Method::Head) {
      responder.write({{"Allow", "GET, HEAD"}, {"Connection", "close"}},
                      QHttpServerResponder::StatusCode::MethodNotAllowed);
      return;
    }
    // The path exactly as sent, percent-encoding and all: "/%2e%2e/x" is not a listed name.
    const QString path = request.url().path(QUrl::FullyEncoded);
    const WebAsset* asset = assets_.Find(path);
    if (asset == nullptr) {
      responder.write({{"Connection", "close"}}, QHttpServerResponder::StatusCode::NotFound);
      return;
    }
    responder.write(method == QHttpServerRequest::Method::Head ? QByteArray() : asset->body,
                    {{"Content-Type", asset->mime},
                     {"Cache-Control", "no-cache"},
                     {"Connection", "close"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Content-Security-Policy",
                      "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' "
                      "'unsafe-inline'; frame-ancestors 'none'"}},
                    QHttpServerResponder::StatusCode::Ok);
  }

  const WebAssets& assets_;
};

WebClient::WebClient(QWebSocket* socket, QAbstractSocket* tcp, qint64 maxQueuedBytes, QObject* parent)
    : QObject(parent), socket_(socket), maxQueued_(maxQueuedBytes) {
  socket_->setParent(this);
  connect(socket_, &QWebSocket::textMessageReceived, this, &WebClient::TextReceived);
  connect(socket_, &QWebSocket::disconnected, this, &WebClient::Gone);
  // Qt WebSockets answers each ping with a pong, whether or not the peer reads: what it read is
  // checked once answered (this runs after Qt WebSockets' own reading of the same data).
  if (tcp != nullptr) connect(tcp, &QAbstractSocket::readyRead, this, &WebClient::Bounded);
}

void WebClient::Bounded() {
  // A peer that sends and never reads its answers is let go before they grow without end.
  if (socket_->bytesToWrite() > 2 * maxQueued_) socket_->abort();
}

WebClient::~WebClient() = default;

qint64 WebClient::Unsent() const { return socket_->bytesToWrite(); }

bool WebClient::Room() {
  if (socket_->bytesToWrite() <= maxQueued_) return true;
  ++skipped_;
  return false;
}

bool WebClient::SendText(const QString& text) {
  if (!Room()) return false;
  socket_->sendTextMessage(text);
  return true;
}

bool WebClient::SendBinary(const QByteArray& bytes) {
  if (!Room()) return false;
  socket_->sendBinaryMessage(bytes);
  return true;
}

void WebClient::SendReply(const QString& text) {
  // Past the hard bound the asker is closed once this read is done (Bounded).
  if (socket_->bytesToWrite() <= 2 * maxQueued_) socket_->sendTextMessage(text);
}

void WebClient::Close() { socket_->close(); }

WebServer::WebServer(const WebAssets& assets, Limits limits, QObject* parent)
    : QObject(parent), assets_(assets), limits_(limits) {
  front_ = new WebFront(*this);
  http_ = new WebHttp(assets_, this);
  sockets_ = new QWebSocketServer(QStringLiteral("kestrix-ain"), QWebSocketServer::NonSecureMode, this);
  connect(sockets_, &QWebSocketServer::newConnection, this, &WebServer::TakeWebSocket);
}

WebServer::~WebServer() {
  for (WebClient* client : clients_) client->disconnect(this);
}

bool WebServer::Listen(const QHostAddress& address, quint16 port, std::string& why) {
  if (!front_->listen(address, port)) {
    why = front_->errorString().toStdString();
    return false;
  }
  Listening(address);
  return true;
}

bool WebServer::Adopt(int listeningFd, std::string& why) {
  if (!front_->setSocketDescriptor(listeningFd)) {
    why = front_->errorString().toStdString();
    ::close(listeningFd);
    return false;
  }
  Listening(front_->serverAddress());
  return true;
}

void WebServer::Listening(const QHostAddress& address) {
  http_->bind(front_);  // once listening: Qt HttpServer warns of a server that is not
  // The names a browser may reach the page by: the address itself, and for loopback or every
  // interface the machine's own names and addresses too.
  hosts_.clear();
  auto add = [this](const QHostAddress& a) {
    hosts_ << (a.protocol() == QAbstractSocket::IPv6Protocol ? "[" + a.toString() + "]" : a.toString());
  };
  const bool any = address == QHostAddress::Any || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
  if (address.isLoopback() || any) {
    hosts_ << QStringLiteral("localhost");
    add(QHostAddress::LocalHost);
    add(QHostAddress::LocalHostIPv6);
  }
  if (any) {
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) add(a);
    hosts_ << QHostInfo::localHostName();
    if (const QString domain = QHostInfo::localDomainName(); !domain.isEmpty())
      hosts_ << QHostInfo::localHostName() + "." + domain;
  } else if (!address.isLoopback()) {
    add(address);
    hosts_ << QHostInfo::localHostName();
  }
  hosts_.removeDuplicates();
}

int BindWebListener(const std::string& address, int port, std::string& why) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  const bool any = address == "*";
  if (any || address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (any) {
      a->sin6_addr = in6addr_any;
    } else if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) {
      why = "not an IPv6 address";
      return -1;
    }
    family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) {
      why = "not an IPv4 address";
      return -1;
    }
    length = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && any && errno == EAFNOSUPPORT) {
    // No IPv6 on this machine: every IPv4 interface.
    storage = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a restart need not wait for TIME_WAIT
  if (any && family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 128) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

quint16 WebServer::Port() const { return front_->serverPort(); }

void WebServer::TakeWebSocket() {
  while (QWebSocket* socket = sockets_->nextPendingConnection()) {
    socket->setMaxAllowedIncomingMessageSize(limits_.maxMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(limits_.maxMessageBytes);
    // Its TCP socket, which the front made (and Qt WebSockets keeps): the same peer.
    QAbstractSocket* tcp = nullptr;
    for (QTcpSocket* made : front_->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly))
      if (made->peerPort() == socket->peerPort() && made->peerAddress() == socket->peerAddress()) tcp = made;
    auto* client = new WebClient(socket, tcp, limits_.maxQueuedBytes, this);
    clients_.push_back(client);
    connect(client, &WebClient::Gone, this, [this, client, tcp = QPointer<QAbstractSocket>(tcp)] {
      // Qt WebSockets leaves the TCP socket it was handed to its parent, the front, which
      // counts it among the open connections until it goes: it goes with its WebSocket.
      if (tcp) tcp->deleteLater();
      std::erase(clients_, client);
      client->deleteLater();
    });
    emit ClientConnected(client);
  }
}
