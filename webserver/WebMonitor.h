// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the monitor page sees and may do: the run's traces as min/max per pixel column for each
// page's width and span, the status once a second, the events and the log as they come, a
// spectrum when asked; and, for a page that sent the token, run, stop, record and mark through
// the control socket's own handlers, with their replies and refusals.
//
// The traces come from a feed of their own (a viewer of the session, like the Scope's, never
// in the frame loop's way), watching only while a page is connected. Every update goes through
// each browser's bounded queue: a page that does not read misses updates, counted, and costs
// nothing else. Main thread.
#include <QObject>
#include <QPointer>
#include <QByteArray>
#include <QTimer>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ScopeFeed.h"

class RemoteControl;
class Session;
class WebClient;
class WebServer;

class WebMonitor : public QObject {
  Q_OBJECT
 public:
  static constexpr int kTracesPerSecond = 15;
  static constexpr int kLogLinesKept = 50;
  static constexpr int kMinWidth = 16;
  static constexpr int kMaxWidth = 4096;
  // Crossings sent at most in one update (marks always go).
  static constexpr size_t kMaxEventsAMessage = 50;

  // `token` empty: no page may drive the run. The feed is the session's viewer: make the monitor
  // a child of the session (so it goes after the session's worker) and before the first Run.
  // `server` must outlive it.
  WebMonitor(Session& session, RemoteControl& remote, WebServer& server, std::string token);
  ~WebMonitor() override;

  ScopeFeed& Feed() { return *feed_; }

 private:
  struct Page {
    QPointer<WebClient> client;
    int width = 0;  // 0: no view asked for yet, no traces sent
    double span = 1.0;
    bool spectrum = false;
  };
  void Greet(WebClient* client);
  void Received(WebClient* client, const QString& text);
  void Command(WebClient* client, const std::string& id, const std::string& text);
  void SendUpdates();
  QString StatusText() const;
  void SendStatus();
  void SendSpectra();
  void MakeTraces(const ScopeFeed::View& view, int width, double span, QByteArray& out);
  void Logged(const std::string& line);
  void Watch();

  Session& session_;
  RemoteControl& remote_;
  WebServer& server_;
  const std::string token_;
  std::unique_ptr<ScopeFeed> feed_;
  std::map<WebClient*, Page> pages_;
  std::deque<std::string> log_;
  std::vector<std::string> logToSend_;
  uint64_t eventsRun_ = 0;
  int64_t eventsFrom_ = 0;  // the next event's scan (the feed's numbering)
  // This update's traces message for each (width, span) the pages ask for, with their room.
  std::vector<std::pair<std::pair<int, double>, QByteArray>> traceMessages_;
  std::vector<float> traceValues_;
  std::vector<ColumnRange> traceColumns_;
  QTimer updates_;
  QTimer status_;
};
