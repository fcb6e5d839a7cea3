// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The monitor page's server: the page's listed files over HTTP, and a WebSocket at /ws for each
// browser. One listening socket: each connection's request head is read first, then a WebSocket
// upgrade goes to Qt WebSockets (its Origin checked in the handshake: a page of another site
// gets "403" and no socket) and anything else to Qt HttpServer, which answers only the listed
// files (404 for every other path, 405 for every method but GET and HEAD).
//
// Limits: a request head over kMaxHeadBytes or slower than the head time-out closes its
// connection; a browser's message over the message limit closes its WebSocket; clients past
// the cap are turned away in the handshake ("503"); each browser's unsent data is bounded
// (WebClient::Send skips and counts), so a stalled tab never grows the program's memory.
//
// Main thread (the thread of the QCoreApplication).
#include <QHostAddress>
#include <QObject>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "WebAssets.h"

class QAbstractSocket;
class QWebSocket;
class QWebSocketServer;
class WebFront;
class WebHttp;

// One browser's WebSocket.
class WebClient : public QObject {
  Q_OBJECT
 public:
  // `tcp`: the connection under `socket`, watched for what the peer sends (may be null).
  WebClient(QWebSocket* socket, QAbstractSocket* tcp, qint64 maxQueuedBytes, QObject* parent);
  ~WebClient() override;

  // An update: sent unless the browser still has more than the queue's bound unread, when it
  // is skipped and counted instead (false).
  bool SendText(const QString& text);
  bool SendBinary(const QByteArray& bytes);
  // A reply to the browser's own request: always sent (few, small, one per request it sent),
  // unless the browser has twice the queue's bound unread: it asks and never reads, and is
  // closed once what it sent is read. So is one whose unread pongs pass that.
  void SendReply(const QString& text);
  uint64_t Skipped() const { return skipped_; }
  qint64 Unsent() const;
  void Close();

  // The browser sent the token: it may drive the run.
  bool Authorized = false;

 signals:
  void TextReceived(const QString& text);
  void Gone();

 private:
  bool Room();
  void Bounded();
  QWebSocket* socket_;  // owned
  qint64 maxQueued_;
  uint64_t skipped_ = 0;
};

class WebServer : public QObject {
  Q_OBJECT
 public:
  struct Limits {
    int maxClients = 16;                 // WebSockets at once
    int maxConnections = 64;             // HTTP and WebSocket connections at once
    qint64 maxMessageBytes = 4096;       // a browser's message; over it closes its socket
    qint64 maxQueuedBytes = 1 << 20;     // a browser's unsent updates
    int maxHeadBytes = 8192;
    int headTimeoutMs = 10000;
  };

  // `assets` must outlive the server.
  WebServer(const WebAssets& assets, Limits limits, QObject* parent = nullptr);
  ~WebServer() override;

  // Listens on `address`:`port` (0: any free port). False with why (the system's words).
  bool Listen(const QHostAddress& address, quint16 port, std::string& why);
  // Takes a socket BindWebListener made (the program binds before its window exists). False
  // with why; the socket is closed then.
  bool Adopt(int listeningFd, std::string& why);
  quint16 Port() const;
  // The host names a browser may use to reach the page (the Host it sends): set by Listen from
  // the address, replaceable for tests.
  QStringList AllowedHosts() const { return hosts_; }
  void SetAllowedHosts(QStringList hosts) { hosts_ = std::move(hosts); }
  const std::vector<WebClient*>& Clients() const { return clients_; }
  // WebSockets refused for their Origin or Host since the start.
  uint64_t RefusedOrigins() const { return refusedOrigins_; }

 signals:
  void ClientConnected(WebClient* client);

 private:
  friend class WebFront;
  void TakeWebSocket();
  void Listening(const QHostAddress& address);

  const WebAssets& assets_;
  Limits limits_;
  QStringList hosts_;
  WebFront* front_ = nullptr;
  WebHttp* http_ = nullptr;
  QWebSocketServer* sockets_ = nullptr;
  std::vector<WebClient*> clients_;
  uint64_t refusedOrigins_ = 0;
};

// A listening TCP socket on `address` ("*": every interface, both families where the system has
// IPv6) and `port` (0: any free one), made before anything else of the program's so that a port
// that cannot be taken ends the start with one line. -1 with why (the system's words).
int BindWebListener(const std::string& address, int port, std::string& why);

// Whether a WebSocket handshake may go on: its Origin is the page's own
// ("http://" + the Host header), and the Host names this program (one of `hosts`, with `port`;
// a page of another site that resolves its name to this machine sends its own name). Pure.
bool WebSocketOriginAllowed(const QString& origin, const QString& host, quint16 port, const QStringList& hosts);
