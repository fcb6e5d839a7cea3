// SPDX-License-Identifier: GPL-3.0-or-later
// The monitor page's view of a session, through a real WebSocket: what a page is sent (hello,
// log, status, traces for its width, events), that without the token it changes nothing, that
// with it run, stop and mark act as the control socket's do, and that whatever else a page
// sends is answered and not acted on. Also the token file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QWebSocket>
#include <QtEndian>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FakeDriver.h"
#include "RecordingFiles.h"
#include "RemoteControl.h"
#include "Session.h"
#include "TKestrixThread.h"
#include "Wait.h"
#include "WebMonitor.h"
#include "WebServer.h"
#include "WebToken.h"

namespace {

using nlohmann::json;

// Thirty-two lowercase hex digits, the same form LoadOrMakeWebToken makes. The near-miss tokens in
// the authorization test are variations on it.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// One browser: every text message parsed, every binary one split into its header and values.
struct Browser {
  QWebSocket socket;
  std::vector<json> texts;
  struct Binary {
    json header;
    std::vector<float> values;
  };
  std::vector<Binary> binaries;
  // The constructor argument is the Origin header. It has to name the server's own address and
  // port, or the handshake is refused and no message ever arrives.
  explicit Browser(quint16 port) : socket(QString("http://127.0.0.1:%1").arg(port)) {
    QObject::connect(&socket, &QWebSocket::textMessageReceived,
                     [this](const QString& text) { texts.push_back(json::parse(text.toStdString())); });
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray& bytes) {
      // The header's own length, then zeros to the next multiple of 4 bytes, then the values.
      const auto length = qFromLittleEndian<quint32>(bytes.constData());
      // Rounds the header up to a multiple of 4. A header of 45 bytes gives 4 + 48 / 4 * 4 = 52,
      // so bytes 49 to 51 are padding and the floats start at 52; a header of 44 bytes gives 48
      // and no padding.
      const qsizetype values = 4 + (static_cast<qsizetype>(length) + 3) / 4 * 4;
      Binary b;
      b.header = json::parse(std::string(bytes.constData() + 4, length));
      for (qsizetype i = 4 + length; i < values; ++i) EXPECT_EQ(bytes[i], '\0');
      b.values.resize(static_cast<size_t>(bytes.size() - values) / 4);
      qFromLittleEndian<float>(bytes.constData() + values, static_cast<qsizetype>(b.values.size()), b.values.data());
      binaries.push_back(std::move(b));
    });
    socket.open(QUrl(QString("ws://127.0.0.1:%1/ws").arg(port)));
  }
  void Send(const json& message) { socket.sendTextMessage(QString::fromStdString(message.dump())); }
  // The first text message of `type` after `from` (those before are left alone), waited for.
  const json* Next(const std::string& type, size_t& from) {
    // Points into `texts`, so it holds just until the next message is appended, which can happen
    // in any later wait. Callers read what they need before waiting again. Stays null when the
    // wait runs out.
    const json* found = nullptr;
    WaitUntil([&] {
      for (; from < texts.size(); ++from)
        if (texts[from].value("type", "") == type) {
          // Moves `from` past the match, so the next call with the same cursor finds a later
          // message. Messages of other types that were passed over are not looked at again.
          found = &texts[from++];
          return true;
        }
      return false;
    });
    return found;
  }
  // The reply to command `id`, waited for.
  json Reply(int id) {
    // A null value means "not answered yet". Each poll searches every message received so far, so
    // a page must not use an id twice: the old reply would end the wait at once.
    json reply;
    WaitUntil([&] {
      for (const json& t : texts)
        if (t.value("type", "") == "reply" && t.value("id", -1) == id) reply = t["reply"];
      return !reply.is_null();
    });
    return reply;
  }
};

struct MonitorFixture : ::testing::Test {
  TempDir dir;
  WebAssets assets;
  // Declared before the session: the monitor, a child of the session, goes before the server.
  std::unique_ptr<WebServer> server;
  FakeDriver driver;
  // Built from `driver`, so it has to be declared after it.
  KxDriverApi api = driver.Api();
  std::unique_ptr<Session> session;
  quint16 port = 0;
  // The session's LineLogged handler appends here. As a later member this is destroyed before
  // `session`, which is why TearDown ends the session itself.
  std::vector<std::string> log;

  void SetUp() override {
    std::ofstream(dir / "index.html") << "<!doctype html><title>page</title>";
    // Load takes its files from this list and refuses a folder whose list leaves out index.html.
    std::ofstream(dir / "assets.list") << "index.html\n";
    std::string why;
    ASSERT_TRUE(assets.Load(dir.Path(), why)) << why;
    server = std::make_unique<WebServer>(assets, WebServer::Limits{});
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // real number is read back for the browsers to use.
    ASSERT_TRUE(server->Listen(QHostAddress::LocalHost, 0, why)) << why;
    port = server->Port();
    session = std::make_unique<Session>(api, 0);
    QObject::connect(session.get(), &Session::LineLogged, [this](const std::string& line) { log.push_back(line); });
    auto* remote = new RemoteControl(session.get(), dir.Path(), "");
    new WebMonitor(*session, *remote, *server, kToken);
    // Started last, with the log handler and the monitor already in place, so that lines logged
    // during the start are not missed.
    session->Start();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a failed assertion in SetUp, when `session` may still
    // be null.
    if (session && session->CanStop()) {
      session->Stop();
      WaitUntil([&] { return session->State() == RunState::Idle; });
    }
    session.reset();
  }
  bool Connected(Browser& b) {
    // An open socket alone shows no more than a finished handshake. The first text shows that the
    // monitor has taken the page on as well.
    return WaitUntil([&] { return b.socket.state() == QAbstractSocket::ConnectedState && !b.texts.empty(); });
  }
  // Fires frames until the page has `count` more traces than now.
  bool TracesArrive(Browser& b, size_t count) {
    // Counts from the traces already received, so old ones cannot satisfy the wait. A frame is
    // fired at every poll, because one frame need not be enough to produce a trace.
    const size_t want = b.binaries.size() + count;
    return WaitUntil([&] {
      driver.Fire(KX_EVENT_FRAME_READY);
      return b.binaries.size() >= want;
    });
  }
};

TEST_F(MonitorFixture, APageIsGreetedThenSentStatusAndTheTracesForItsOwnWidth) {
  Browser page(port);
  ASSERT_TRUE(Connected(page));
  // One cursor for all three Next calls makes the order part of the test: a log sent ahead of the
  // hello would be skipped and its wait would time out.
  size_t at = 0;
  const json* hello = page.Next("hello", at);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ((*hello)["authorized"], false);
  EXPECT_EQ((*hello)["tokenRequired"], true);
  const json* lines = page.Next("log", at);
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ((*lines)["lines"].at(0).get<std::string>().rfind("TCP Server started on port: ", 0), 0u);
  ASSERT_NE(page.Next("status", at), nullptr);

  page.Send({{"type", "view"}, {"width", 100}, {"span", 60}});
  session->Run();
  ASSERT_TRUE(WaitUntil([&] { return session->LastRunStart() == RunStart::Started; }));
  ASSERT_TRUE(TracesArrive(page, 2));
  // A reference into `binaries`, good until another binary message is appended. It is not used
  // after the next wait.
  const Browser::Binary& traces = page.binaries.back();
  EXPECT_EQ(traces.header["type"], "traces");
  EXPECT_EQ(traces.header["columns"], 100);
  const int channels = traces.header["channels"];
  ASSERT_GE(channels, 1);
  EXPECT_EQ(traces.header["names"].at(0), "AI0");
  // Values run channel by channel, then column by column, with a low and a high for each column.
  // Two channels at this width would make 2 * 100 * 2 = 400 floats.
  ASSERT_EQ(traces.values.size(), static_cast<size_t>(channels) * 100 * 2);
  // A minute holds more than the frames fired: the oldest columns are empty, the newest
  // hold each channel's range of the fake's values.
  EXPECT_TRUE(std::isnan(traces.values[0]));
  for (int c = 0; c < channels; ++c) {
    // Column 99 is the newest. For channel 1 the index is (100 + 99) * 2 = 398, so its low is
    // value 398 and its high is value 399.
    const float* newest = &traces.values[(static_cast<size_t>(c) * 100 + 99) * 2];
    // Also fails if the column is empty, since a comparison with NaN is false.
    EXPECT_LE(newest[0], newest[1]) << "channel " << c;
    EXPECT_GE(newest[0], FakeDriver::VoltsAt(c) - 1e-3) << "channel " << c;
  }
  EXPECT_GT(traces.header["timeNs"].get<int64_t>(), 0);

  // A second page with another width gets its own columns; the first keeps its own.
  Browser other(port);
  ASSERT_TRUE(Connected(other));
  // Width 16 is the narrowest accepted; 15 is among the refused views in a later test.
  other.Send({{"type", "view"}, {"width", 16}, {"span", 0.001}});
  ASSERT_TRUE(TracesArrive(other, 1));
  EXPECT_EQ(other.binaries.back().header["columns"], 16);
  ASSERT_TRUE(TracesArrive(page, 1));
  EXPECT_EQ(page.binaries.back().header["columns"], 100);
}

TEST_F(MonitorFixture, WithoutTheTokenAPageChangesNothingWithItRunStopAndMarkActAsTheControlSockets) {
  Browser page(port);
  ASSERT_TRUE(Connected(page));
  int id = 0;
  for (const char* text : {"run", "stop", "record take.wav", "record off", "mark m", "seek 3"}) {
    SCOPED_TRACE(text);
    page.Send({{"type", "command"}, {"id", ++id}, {"text", text}});
    const json reply = page.Reply(id);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "read-only: send the token first");
  }
  // Status is for anyone who may watch.
  page.Send({{"type", "command"}, {"id", ++id}, {"text", "status"}});
  EXPECT_EQ(page.Reply(id)["command"], "status");
  // Looks past the replies: the session is still ready to run and the driver was never asked to
  // start input.
  EXPECT_TRUE(session->CanRun());
  EXPECT_EQ(driver.CountOf("KxStartInput"), 0);
  // Accepted run, mark and stop commands are logged with the prefix "Web:". The status request was
  // answered, yet it leaves no such line.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Web:", 0) == 0; }), 0);

  size_t at = 0;
  // These include a token wrong in its last digit alone, a number in place of a string, and the
  // right token with a space after it. The shared cursor `at` makes each round read its own answer
  // and not the previous one.
  for (const json& token : {json("0123456789abcdef0123456789abcdee"), json(""), json(42), json(std::string(kToken) + " ")}) {
    page.Send({{"type", "auth"}, {"token", token}});
    const json* auth = page.Next("auth", at);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ((*auth)["ok"], false) << token;
  }
  page.Send({{"type", "command"}, {"id", ++id}, {"text", "run"}});
  EXPECT_EQ(page.Reply(id)["ok"], false);

  page.Send({{"type", "auth"}, {"token", kToken}});
  const json* auth = page.Next("auth", at);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ((*auth)["ok"], true);
  page.Send({{"type", "view"}, {"width", 50}, {"span", 1}});
  page.Send({{"type", "command"}, {"id", ++id}, {"text", "run"}});
  // Compares the whole object, so an extra field in the reply would fail too. The session must
  // already be stoppable when the reply arrives, as nothing waits in between.
  EXPECT_EQ(page.Reply(id), json({{"ok", true}, {"command", "run"}}));
  EXPECT_TRUE(session->CanStop());
  page.Send({{"type", "command"}, {"id", ++id}, {"text", "run"}});
  EXPECT_EQ(page.Reply(id)["error"], "Run is disabled: a run is in progress");
  ASSERT_TRUE(TracesArrive(page, 1));
  page.Send({{"type", "command"}, {"id", ++id}, {"text", "mark from the page"}});
  EXPECT_EQ(page.Reply(id)["ok"], true);
  // The mark comes back as an event at its scan, with its label.
  size_t events = 0;
  // `events` lives outside the lambda, so each message is searched once across polls. The return
  // on a matching label skips the increment: an event with the right label but the wrong kind is
  // found again at every poll until the wait fails.
  ASSERT_TRUE(WaitUntil([&] {
    driver.Fire(KX_EVENT_FRAME_READY);
    for (; events < page.texts.size(); ++events)
      if (page.texts[events].value("type", "") == "events")
        for (const json& e : page.texts[events]["events"])
          if (e.value("label", "") == "from the page") return e["kind"] == "mark";
    return false;
  })) << [&] {
    std::string all;
    // Evaluated just on failure; each message is cut to 200 characters to keep long logs and event
    // lists readable.
    for (const json& t : page.texts) all += t.dump().substr(0, 200) + "\n";
    return all;
  }();
  page.Send({{"type", "command"}, {"id", ++id}, {"text", "stop"}});
  EXPECT_EQ(page.Reply(id), json({{"ok", true}, {"command", "stop"}}));
  EXPECT_TRUE(session->CanRun());
  // The page sent "run" four times: twice without authorization, once accepted and once while a
  // run was in progress. A count of 1 shows that refused commands are not logged.
  for (const char* line : {"Web: run", "Web: mark from the page", "Web: stop"})
    EXPECT_EQ(std::count(log.begin(), log.end(), line), 1) << line;
}

TEST_F(MonitorFixture, WhatElseAPageSendsIsAnsweredAndNotActedOn) {
  Browser page(port);
  ASSERT_TRUE(Connected(page));
  // Authorized first, so that the commands below are refused for their content and not for being
  // read-only.
  page.Send({{"type", "auth"}, {"token", kToken}});
  struct Case {
    std::string message;
    std::string error;  // a part of the answer's error
  };
  // The raw strings keep `\n` as two characters, so the message is valid JSON and the line break
  // appears when the server parses it.
  const std::vector<Case> cases = {
      {"not json", "a JSON object with a \"type\""},
      {"[1,2]", "a JSON object with a \"type\""},
      {R"({"type":5})", "a JSON object with a \"type\""},
      {R"({"type":"nope"})", "unknown message type"},
      {R"({"type":"view","width":15,"span":1})", "view refused"},
      {R"({"type":"view","width":4097,"span":1})", "view refused"},
      {R"({"type":"view","width":100.5,"span":1})", "view refused"},
      {R"({"type":"view","width":100,"span":0})", "view refused"},
      {R"({"type":"view","width":100,"span":61})", "view refused"},
      {R"({"type":"view","width":100})", "view refused"},
      {R"({"type":"command","id":1,"text":7})", "command refused"},
      {R"({"type":"command","id":2,"text":"record ../x.wav"})", "must not contain '/'"},
      {R"({"type":"command","id":3,"text":"mark a\nb"})", "control character"},
      {R"({"type":"command","id":4,"text":"format c:"})", "unknown"},
  };
  size_t seen = 0;
  // The greeting and the auth answer must be in before `seen` is set, or they could be mixed up
  // with the answer to the first case.
  WaitUntil([&] { return page.texts.size() >= 4; });  // hello, log, status, auth
  seen = page.texts.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Sent as raw text because Send takes parsed JSON, which could not carry the malformed cases.
    page.socket.sendTextMessage(QString::fromStdString(c.message));
    ASSERT_TRUE(WaitUntil([&] {
      for (size_t i = seen; i < page.texts.size(); ++i) {
        const json& t = page.texts[i];
        if (t.value("type", "") == "error" || t.value("type", "") == "reply") return true;
      }
      return false;
    }));
    const json& answer = page.texts.back();
    // A refused command carries its error inside `reply`; other refusals carry it at the top
    // level.
    const json error = answer.value("type", "") == "reply" ? answer["reply"]["error"] : answer["error"];
    EXPECT_NE(error.get<std::string>().find(c.error), std::string::npos) << answer;
    seen = page.texts.size();
  }
  EXPECT_TRUE(session->CanRun());
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Web:", 0) == 0; }), 0);
  EXPECT_EQ(page.socket.state(), QAbstractSocket::ConnectedState);
}

TEST(WebToken, AMissingFileIsMadeForItsOwnerAndAnExposedOrEmptyOneIsRefused) {
  TempDir dir;
  const std::string made = dir / "token";
  const WebTokenLoad first = LoadOrMakeWebToken(made);
  ASSERT_TRUE(first.ok) << first.why;
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.token.size(), 32u);
  EXPECT_EQ(first.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const WebTokenLoad again = LoadOrMakeWebToken(made);
  EXPECT_TRUE(again.ok);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.token, first.token);
  // A second path gets a different token, so the value is not a fixed one.
  EXPECT_NE(LoadOrMakeWebToken(dir / "other").token, first.token);

  struct Case {
    const char* name;
    std::string text;
    unsigned mode;
    const char* why;  // null: read as `token`
    const char* token = "";
  };
  // In "spaced" the token is the first line with its surrounding blanks and carriage return
  // removed. Modes 0640 and 0604 each add a single read bit, for the group and for others, and
  // either is enough to refuse the file.
  const Case cases[] = {
      {"spaced", "  s3cret \r\nsecond line\n", 0600, nullptr, "s3cret"},
      {"shared", "s3cret\n", 0640, "others may read or change it"},
      {"world", "s3cret\n", 0604, "others may read or change it"},
      {"empty", "\n\n", 0600, "its first line holds no token"},
      {"long", std::string(300, 'x'), 0600, "longer than 256 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // load. The mode is set separately because a new file's mode depends on the umask.
    std::ofstream(path) << c.text;
    ::chmod(path.c_str(), c.mode);
    const WebTokenLoad load = LoadOrMakeWebToken(path);
    EXPECT_EQ(load.ok, c.why == nullptr) << load.why;
    if (c.why) EXPECT_NE(load.why.find(c.why), std::string::npos) << load.why;
    else EXPECT_EQ(load.token, c.token);
  }
  EXPECT_FALSE(LoadOrMakeWebToken(dir.Path()).ok);  // a folder
  // A missing parent folder is a failure; it is not created.
  EXPECT_FALSE(LoadOrMakeWebToken(dir / "no/such").ok);

  EXPECT_TRUE(WebTokenMatches("abc", "abc"));
  EXPECT_FALSE(WebTokenMatches("abc", "abd"));
  // The comparison does not trim, unlike reading the file.
  EXPECT_FALSE(WebTokenMatches("abc", "abc "));
  EXPECT_FALSE(WebTokenMatches("", ""));
}

}  // namespace
