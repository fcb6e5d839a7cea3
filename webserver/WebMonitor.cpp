// SPDX-License-Identifier: GPL-3.0-or-later
#include "WebMonitor.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ControlProtocol.h"
#include "RemoteControl.h"
#include "Session.h"
#include "WebServer.h"
#include "WebToken.h"

namespace {

using nlohmann::json;

// Log lines and file names may hold bytes that are not UTF-8: they are replaced, never thrown on.
QString Text(const json& j) {
  // The arguments ask for compact output with non-ASCII characters left as UTF-8; the last one
  // replaces bad bytes where the default would throw.
  return QString::fromStdString(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

QString Error(const std::string& why) { return Text(json{{"type", "error"}, {"error", why}}); }

// A binary update: its header's length (4 bytes, little-endian), the header as JSON, zeros up
// to a multiple of 4 bytes, then the values as little-endian 32-bit floats. Into `bytes`, whose
// room is kept from one update to the next: fresh buffers of this size each time cost more in
// page faults than the rest of the work.
void Binary(const json& header, const std::vector<float>& values, QByteArray& bytes) {
  const std::string head = header.dump(-1, ' ', false, json::error_handler_t::replace);
  // A header of 101 bytes is padded to 104, so the values start at byte 108, again a multiple of
  // 4. The length field holds the unpadded 101, and a reader must round it up the same way to find
  // the values.
  const qsizetype padded = (static_cast<qsizetype>(head.size()) + 3) / 4 * 4;
  bytes.resize(4 + padded + static_cast<qsizetype>(values.size() * sizeof(float)));
  char* out = bytes.data();
  qToLittleEndian<quint32>(static_cast<quint32>(head.size()), out);
  std::memcpy(out + 4, head.data(), head.size());
  std::memset(out + 4 + head.size(), 0, static_cast<size_t>(padded) - head.size());
  qToLittleEndian<float>(values.data(), static_cast<qsizetype>(values.size()), out + 4 + padded);
}

}  // namespace

WebMonitor::WebMonitor(Session& session, RemoteControl& remote, WebServer& server, std::string token)
    : QObject(&session),
      session_(session),
      remote_(remote),
      server_(server),
      token_(std::move(token)),
      feed_(std::make_unique<ScopeFeed>()) {
  // The session gets a plain pointer while feed_ stays the owner, so the feed has to live as long
  // as the session's worker may hand it frames.
  session_.AddViewer(feed_.get());
  connect(&server_, &WebServer::ClientConnected, this, &WebMonitor::Greet);
  connect(&session_, &Session::LineLogged, this, &WebMonitor::Logged);
  connect(&session_, &Session::SimulationStep, this, [this] {
    if (feed_->Watching()) feed_->OfferSimulated();
  });
  updates_.setTimerType(Qt::PreciseTimer);
  // Integer division gives 66 ms, slightly more than 15 updates a second.
  updates_.setInterval(1000 / kTracesPerSecond);
  connect(&updates_, &QTimer::timeout, this, &WebMonitor::SendUpdates);
  status_.setInterval(1000);
  connect(&status_, &QTimer::timeout, this, [this] {
    SendStatus();
    SendSpectra();
  });
}

WebMonitor::~WebMonitor() = default;

// Brings the feed and the timers in line with pages_. Call it after a page comes, goes or changes
// its spectrum flag; with no page left, both timers stop and the feed no longer watches.
void WebMonitor::Watch() {
  const bool any = !pages_.empty();
  if (any != feed_->Watching()) feed_->Watch(any);
  bool spectrum = false;
  // One feed serves all pages, so its spectrum stays on while at least one of them wants it.
  for (const auto& [client, page] : pages_) spectrum = spectrum || page.spectrum;
  feed_->SpectrumOn(spectrum);
  if (any && !updates_.isActive()) {
    updates_.start();
    status_.start();
  } else if (!any) {
    updates_.stop();
    status_.stop();
  }
}

void WebMonitor::Greet(WebClient* client) {
  pages_[client].client = client;
  connect(client, &WebClient::TextReceived, this, [this, client](const QString& text) { Received(client, text); });
  // The page is erased before Watch runs, so that the last one to leave is no longer counted and
  // the feed stops.
  connect(client, &WebClient::Gone, this, [this, client] {
    pages_.erase(client);
    Watch();
  });
  client->SendReply(Text(json{{"type", "hello"},
                              {"program", "kestrix-ain"},
                              {"version", KX_VERSION},
                              {"authorized", false},
                              {"tokenRequired", !token_.empty()}}));
  // The kept lines go out at once, since Logged queues nothing for later while no page is
  // connected.
  client->SendReply(Text(json{{"type", "log"}, {"lines", json(std::vector<std::string>(log_.begin(), log_.end()))}}));
  Watch();
  client->SendText(StatusText());
}

void WebMonitor::Received(WebClient* client, const QString& text) {
  auto page = pages_.find(client);
  if (page == pages_.end()) return;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // meets the same refusal below. The string check on "type" is needed too, because
  // get<std::string>() throws on other types.
  const json message = json::parse(text.toStdString(), nullptr, false);
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
    client->SendReply(Error("not a message: a JSON object with a \"type\" is expected"));
    return;
  }
  const std::string type = message["type"].get<std::string>();
  if (type == "view") {
    const json& width = message.value("width", json());
    const json& span = message.value("span", json());
    // The type tests come first because get would throw on a string or null. A width of 640.0 is
    // refused, being a float in JSON. A refused view leaves the page's earlier width and span in
    // force, and the lower bound of 16 keeps 0 free to mean that no view was asked for.
    if (!width.is_number_integer() || width.get<int64_t>() < kMinWidth || width.get<int64_t>() > kMaxWidth ||
        !span.is_number() || !std::isfinite(span.get<double>()) || span.get<double>() < 0.001 ||
        span.get<double>() > 60.0) {
      client->SendReply(Error("view refused: width must be a whole number from 16 to 4096 and span 0.001 to 60 s"));
      return;
    }
    page->second.width = static_cast<int>(width.get<int64_t>());
    page->second.span = span.get<double>();
  } else if (type == "spectrum") {
    // Only a literal true turns the spectrum on; a missing "on", 1 or "true" turns it off.
    page->second.spectrum = message.value("on", json(false)) == json(true);
    Watch();
  } else if (type == "auth") {
    const json& given = message.value("token", json());
    if (token_.empty()) {
      client->SendReply(Text(json{{"type", "auth"},
                                  {"ok", false},
                                  {"error", "the program was started without --web-token-file: the page only watches"}}));
    } else if (given.is_string() && WebTokenMatches(token_, given.get<std::string>())) {
      // Command reads this flag before it passes on anything but a status request.
      client->Authorized = true;
      client->SendReply(Text(json{{"type", "auth"}, {"ok", true}}));
    } else {
      client->SendReply(Text(json{{"type", "auth"}, {"ok", false}, {"error", "wrong token"}}));
    }
  } else if (type == "command") {
    const json& line = message.value("text", json());
    const json& id = message.value("id", json());
    if (!line.is_string()) {
      client->SendReply(Error("command refused: \"text\" must be the request, e.g. \"run\""));
      return;
    }
    // The id goes back as JSON text: 7 stays 7 and a string keeps its quotes. Any other type, 1.5
    // included, becomes null.
    Command(client, id.is_number_integer() || id.is_string() ? id.dump() : "null", line.get<std::string>());
  } else {
    client->SendReply(Error("unknown message type"));
  }
}

void WebMonitor::Command(WebClient* client, const std::string& id, const std::string& text) {
  // The reply is handed on to RemoteControl and may outlive this call, so it holds a guarded
  // pointer: once the client is deleted, the answer is dropped.
  QPointer<WebClient> to(client);
  auto reply = [to, id](const std::string& answer) {
    // The id and the answer are JSON already: the reply is put together as text.
    if (to) to->SendReply(QString::fromStdString(R"({"type":"reply","id":)" + id + R"(,"reply":)" + answer + "}"));
  };
  const ParsedRequest parsed = ParseControlRequest(text);
  if (!parsed.request) {
    reply(ErrorReply(parsed.error));
    return;
  }
  // Status is answered ahead of the authorization check, so a page without the token can still ask
  // for it.
  if (parsed.request->kind == ControlRequest::Kind::Status) {
    reply(StatusReply(remote_.Status()));
    return;
  }
  if (!client->Authorized) {
    reply(ErrorReply(token_.empty() ? "read-only: the program was started without --web-token-file"
                                    : "read-only: send the token first"));
    return;
  }
  remote_.Act(*parsed.request, reply, "Web");
}

QString WebMonitor::StatusText() const {
  // StatusReply's result is JSON already and is set in as text; passing it through json as a
  // string would quote it.
  return "{\"type\":\"status\",\"status\":" + QString::fromStdString(StatusReply(remote_.Status())) + "}";
}

void WebMonitor::SendStatus() {
  if (pages_.empty()) return;
  const QString text = StatusText();
  for (auto& [client, page] : pages_) client->SendText(text);
}

void WebMonitor::Logged(const std::string& line) {
  log_.push_back(line);
  while (log_.size() > static_cast<size_t>(kLogLinesKept)) log_.pop_front();
  // Lines wait here for the next SendUpdates, which sends them in one message. If 70 come between
  // two updates, the oldest 20 are dropped, as in log_.
  if (!pages_.empty()) logToSend_.push_back(line);
  if (logToSend_.size() > static_cast<size_t>(kLogLinesKept))
    logToSend_.erase(logToSend_.begin(), logToSend_.end() - kLogLinesKept);
}

void WebMonitor::SendUpdates() {
  if (pages_.empty()) return;
  if (!logToSend_.empty()) {
    const QString text = Text(json{{"type", "log"}, {"lines", logToSend_}});
    logToSend_.clear();
    for (auto& [client, page] : pages_) client->SendText(text);
  }
  const ScopeFeed::View view = feed_->Look();
  // The events since the last update, the newest kMaxEventsAMessage of them.
  if (view.run != eventsRun_) {
    eventsRun_ = view.run;
    eventsFrom_ = view.oldestScan;
  }
  // The rate check also protects the division that turns a scan into seconds below.
  if (view.scanRate > 0 && view.endScan > eventsFrom_) {
    std::vector<FrameEvent> events = feed_->Events(eventsFrom_, view.endScan);
    // Moved on before sending: a page whose queue is full misses these events, and they are not
    // sent to it again.
    eventsFrom_ = view.endScan;
    // A chattering signal's crossings may be too many to send: the oldest of them are left out
    // (counted), never a mark.
    size_t leftOut = 0;
    if (events.size() > kMaxEventsAMessage) {
      const auto marks = static_cast<size_t>(std::count_if(
          events.begin(), events.end(), [](const FrameEvent& e) { return e.Source == EventSource::Mark; }));
      // With 100 events of which 10 are marks, 50 crossings go and 40 stay beside the marks. With
      // 60 marks among the 100, all 40 crossings go and the message holds 60 events, over the
      // usual limit.
      size_t crossingsToDrop = events.size() - std::max(kMaxEventsAMessage, marks);
      leftOut = crossingsToDrop;
      // The counter is captured by reference, so copies the algorithm makes of the predicate share
      // one count. Removal runs from the front, where the oldest events are.
      std::erase_if(events, [&crossingsToDrop](const FrameEvent& e) {
        if (crossingsToDrop == 0 || e.Source == EventSource::Mark) return false;
        --crossingsToDrop;
        return true;
      });
    }
    if (!events.empty()) {
      json list = json::array();
      for (const FrameEvent& e : events) {
        // Scan 5000 at 1000 scans a second is sent as 5.0 s.
        json item{{"time", static_cast<double>(e.Scan) / view.scanRate},
                  {"scan", e.Scan},
                  {"channel", 0},
                  {"kind", EventKindName(e.Kind)},
                  {"source", EventSourceName(e.Source)},
                  {"value", std::isfinite(e.Value) ? json(e.Value) : json(nullptr)}};
        // Sources other than marks are numbered from 1 for the page: enum value 0 becomes level 1.
        if (e.Source != EventSource::Mark) item["level"] = static_cast<int>(e.Source) + 1;
        // JSON has no NaN or infinity, so a level that is not finite is left out, while "value"
        // above is sent as null.
        if (std::isfinite(e.Level)) item["volts"] = e.Level;
        if (!e.Label.empty()) item["label"] = e.Label;
        list.push_back(std::move(item));
      }
      const QString text = Text(json{{"type", "events"}, {"events", std::move(list)}, {"leftOut", leftOut}});
      for (auto& [client, page] : pages_) client->SendText(text);
    }
  }
  // The traces, once for each different view the pages ask for.
  if (view.scanRate <= 0 || view.names.empty()) return;
  size_t made = 0;  // traceMessages_[0, made) are this update's
  for (auto& [client, page] : pages_) {
    if (page.width == 0) continue;
    // Pages share a message only when width and span are exactly equal. Three pages asking for
    // (800, 1.0), (800, 1.0) and (400, 1.0) cost two calls of MakeTraces.
    const auto key = std::make_pair(page.width, page.span);
    size_t found = 0;
    while (found < made && traceMessages_[found].first != key) ++found;
    if (found == made) {
      // Slots left from the last update are overwritten in place, which keeps their buffers; the
      // vector grows only when this update has more different views.
      if (made == traceMessages_.size()) traceMessages_.emplace_back();
      traceMessages_[made].first = key;
      MakeTraces(view, page.width, page.span, traceMessages_[made++].second);
    }
    client->SendBinary(traceMessages_[found].second);
  }
  // Views no page asks for any more let their room go.
  traceMessages_.resize(made);
}

void WebMonitor::MakeTraces(const ScopeFeed::View& view, int width, double span, QByteArray& out) {
  const int channels = static_cast<int>(view.names.size());
  // Two floats, min then max, for each column, channel after channel: 4 channels at width 800 make
  // 6400. Starting from NAN, whatever is not filled below reaches the page as a gap.
  traceValues_.assign(static_cast<size_t>(channels) * static_cast<size_t>(width) * 2, NAN);
  traceColumns_.resize(static_cast<size_t>(width));
  int64_t endScan = view.endScan;
  {
    // The history is read only while this hold lives. The inner block ends it before the JSON and
    // the copying, which need no access to the history.
    const auto hold = feed_->Hold();
    const ScopeHistory& history = feed_->HeldHistory(hold);
    // Read again under the hold, since the feed may have moved on after the caller's Look; the
    // header then names the end scan the columns were really laid out for.
    endScan = history.EndScan();
    if (const auto layout = LayOutColumns(endScan, span, width, history.ScanRate())) {
      // The names come from the earlier view and the history may have a different channel count by
      // now; the smaller one keeps both in range.
      for (int c = 0; c < std::min(channels, history.Channels()); ++c) {
        if (!history.Columns(c, *layout, traceColumns_)) continue;
        // Each channel has a fixed place, so a skipped one does not shift the rest: at width 800,
        // channel 2 starts at float 3200.
        float* values = traceValues_.data() + static_cast<size_t>(c) * static_cast<size_t>(width) * 2;
        for (const ColumnRange& r : traceColumns_) {
          *values++ = r.Empty() ? NAN : r.min;
          *values++ = r.Empty() ? NAN : r.max;
        }
      }
    }
  }
  const json header{{"type", "traces"},
                    {"run", view.run},
                    {"names", view.names},
                    {"scanRate", view.scanRate},
                    {"endScan", endScan},
                    {"span", span},
                    {"columns", width},
                    {"channels", channels},
                    {"running", view.running},
                    {"simulation", view.simulation},
                    {"replay", view.replay},
                    {"timeNs", view.newestTimeNs},
                    {"skipped", view.skipped}};
  Binary(header, traceValues_, out);
}

void WebMonitor::SendSpectra() {
  const ScopeFeed::View view = feed_->Look();
  std::vector<float> values;
  QByteArray made;
  for (auto& [client, page] : pages_) {
    if (!page.spectrum) continue;
    // Built for the first page that wants it and sent unchanged to the others; when no page does,
    // no spectrum is computed.
    if (made.isEmpty()) {
      const int channels = static_cast<int>(view.names.size());
      ScopeFeed::SpectrumView one;
      size_t bins = 0;
      double binWidth = 0;
      for (int c = 0; c < channels; ++c) {
        // One channel without a spectrum ends the whole round, so no page gets a message with
        // channels missing; the next tick of status_ tries again.
        if (!feed_->SpectrumOf(c, 50.0, 0, one)) return;  // no segment in yet
        if (c == 0) {
          bins = one.asd.size();
          binWidth = one.binWidth;
          values.reserve(bins * static_cast<size_t>(channels));
        }
        // The header gives a single bin count for all channels, and a reader splits the values by
        // it, so unequal lengths cannot be sent.
        if (one.asd.size() != bins) return;
        values.insert(values.end(), one.asd.begin(), one.asd.end());
      }
      // Also covers a view without channels, where the loop never ran.
      if (bins == 0) return;
      Binary(json{{"type", "spectrum"},
                  {"channels", channels},
                  {"bins", bins},
                  {"binWidth", binWidth},
                  {"names", view.names}},
             values, made);
    }
    client->SendBinary(made);
  }
}
