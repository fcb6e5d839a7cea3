// SPDX-License-Identifier: GPL-3.0-or-later
// The control socket on a real ipc:// endpoint, with real ZeroMQ clients: status is answered on
// the server's thread while a run waits for whoever acts on it, replies reach the right client,
// and clients that vanish, flood or send too much cost no one else anything.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "ControlServer.h"
#include "RecordingFiles.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Requests handed to Act, replied to when the test says so (as the window would, later).
struct Actor {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<ControlRequest, ControlServer::Reply>> waiting;

  ControlServer::Handlers Handlers() {
    ControlServer::Handlers h;
    h.Status = [] {
      ControlStatus s;
      s.Running = true;
      s.Source = RunSource::Board;
      return s;
    };
    h.Act = [this](const ControlRequest& r, ControlServer::Reply reply) {
      std::lock_guard lock(mutex);
      waiting.emplace_back(r, std::move(reply));
      changed.notify_all();
    };
    return h;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return waiting.size() >= n; });
  }
  void ReplyAll(const std::string& what) {
    std::lock_guard lock(mutex);
    for (auto& [request, reply] : waiting) reply(what);
    waiting.clear();
  }
};

struct ControlServerFixture : ::testing::Test {
  TempDir dir;
  std::string endpoint = "ipc://" + (dir / "control");
  zmq::context_t context;
  Actor actor;
  std::optional<ControlServer> server;

  void SetUp() override {
    server.emplace(endpoint);
    server->Start(actor.Handlers());
  }

  zmq::socket_t Client(zmq::socket_type type = zmq::socket_type::req) {
    zmq::socket_t s(context, type);
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::rcvtimeo, 10000);
    s.connect(endpoint);
    return s;
  }
  static std::optional<json> Ask(zmq::socket_t& s, const std::string& request) {
    s.send(zmq::buffer(request));
    return Receive(s);
  }
  static std::optional<json> Receive(zmq::socket_t& s) {
    zmq::message_t m;
    if (!s.recv(m)) return std::nullopt;
    return json::parse(m.to_string());
  }
};

TEST_F(ControlServerFixture, StatusIsAnsweredWhileARunWaitsAndEachReplyReachesItsClient) {
  zmq::socket_t runner = Client();
  zmq::socket_t stopper = Client(zmq::socket_type::dealer);  // a DEALER, without a delimiter
  runner.send(zmq::buffer(std::string("run")));
  stopper.send(zmq::buffer(std::string("stop")));
  ASSERT_TRUE(actor.WaitFor(2));

  // Nothing has been acted on yet; another client is answered meanwhile.
  zmq::socket_t asker = Client();
  const auto status = Ask(asker, "status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["source"], "board");
  EXPECT_EQ(Ask(asker, "record a/b.wav")->at("error"), "file name must not contain '/'");

  {
    std::lock_guard lock(actor.mutex);
    ASSERT_EQ(actor.waiting.size(), 2u);
    for (auto& [request, reply] : actor.waiting)
      reply(OkReply(request.kind == ControlRequest::Kind::Run ? "run" : "stop"));
    actor.waiting.clear();
  }
  EXPECT_EQ(Receive(runner)->at("command"), "run");
  EXPECT_EQ(Receive(stopper)->at("command"), "stop");
}

TEST_F(ControlServerFixture, BadMessagesGetErrorRepliesAndChangeNothing) {
  zmq::socket_t client = Client();
  EXPECT_EQ(Ask(client, "")->at("error"), "empty request");
  EXPECT_EQ(Ask(client, std::string(5 * 1024, 'x'))->at("error"),
            "request too long: 5120 bytes, at most 4096");
  EXPECT_EQ(Ask(client, "\xC3(")->at("error"), "request is not valid UTF-8");
  client.send(zmq::buffer(std::string("run")), zmq::send_flags::sndmore);
  client.send(zmq::buffer(std::string("now")));
  EXPECT_EQ(Receive(client)->at("error"), "a request is one message part");
  for (int i = 0; i < 100000; ++i) client.send(zmq::buffer(std::string("run")), zmq::send_flags::sndmore);
  client.send(zmq::buffer(std::string("run")));
  EXPECT_EQ(Receive(client)->at("error"), "a request is one message part");
  EXPECT_EQ(Ask(client, "status")->at("ok"), true);
  std::lock_guard lock(actor.mutex);
  EXPECT_TRUE(actor.waiting.empty());
}

TEST_F(ControlServerFixture, VanishedFloodingAndOversizedClientsCostOtherClientsNothing) {
  {
    // Asks for a run and goes before the reply.
    zmq::socket_t gone = Client();
    gone.send(zmq::buffer(std::string("run")));
    ASSERT_TRUE(actor.WaitFor(1));
  }
  {
    // 10,000 status requests, never reading a reply.
    zmq::socket_t flood = Client(zmq::socket_type::dealer);
    for (int i = 0; i < 10000; ++i) flood.send(zmq::buffer(std::string("status")));
    // A message past the size limit: ZeroMQ drops that peer unread.
    zmq::socket_t huge = Client(zmq::socket_type::dealer);
    huge.send(zmq::buffer(std::string(ControlServer::kMaxMessageBytes + 1, 'x')));
    zmq::socket_t other = Client();
    const auto status = Ask(other, "status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["ok"], true);
  }
  actor.ReplyAll(OkReply("run"));  // for the client that has gone: dropped
  zmq::socket_t after = Client();
  EXPECT_EQ(Ask(after, "status")->at("ok"), true);
}

TEST_F(ControlServerFixture, RequestsBeyondThoseWaitingGetABusyReply) {
  zmq::socket_t client = Client(zmq::socket_type::dealer);
  for (size_t i = 0; i < ControlServer::kMaxPending; ++i) client.send(zmq::buffer(std::string("run")));
  ASSERT_TRUE(actor.WaitFor(ControlServer::kMaxPending));
  client.send(zmq::buffer(std::string("stop")));
  EXPECT_EQ(Receive(client)->at("error"), "busy: too many requests are waiting for the window");
  actor.ReplyAll(OkReply("run"));
  for (size_t i = 0; i < ControlServer::kMaxPending; ++i) ASSERT_EQ(Receive(client)->at("ok"), true);
  client.send(zmq::buffer(std::string("stop")));
  ASSERT_TRUE(actor.WaitFor(1));  // room again
  // A reply that comes after the server has stopped is dropped.
  server->Stop();
  actor.ReplyAll(OkReply("stop"));
}

// Routing frames of proxies on the way come back with the reply, however many a request
// carries up to the limit; past it the reply names the limit instead of misreading the parts.
TEST_F(ControlServerFixture, RoutingFramesComeBackWithTheReplyUpToTheLimit) {
  struct Case {
    size_t frames;       // routing frames before the delimiter
    bool delimiter;      // an empty frame before the body
    const char* answer;  // the reply's "command", or the start of its "error"
  };
  const Case cases[] = {
      {0, true, "status"},
      {14, true, "status"},
      {20, true, "status"},
      {ControlServer::kMaxParts - 3, true, "status"},  // identity + frames + delimiter + body
      {ControlServer::kMaxParts + 10, false, "a request has at most 64 message parts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    zmq::socket_t client = Client(zmq::socket_type::dealer);
    for (size_t i = 0; i < c.frames; ++i)
      client.send(zmq::buffer("hop" + std::to_string(i)), zmq::send_flags::sndmore);
    if (c.delimiter) client.send(zmq::message_t(), zmq::send_flags::sndmore);
    client.send(zmq::buffer(std::string("status")));
    std::vector<zmq::message_t> reply;
    do {
      reply.emplace_back();
      ASSERT_TRUE(client.recv(reply.back()));
    } while (reply.back().more());
    const json body = json::parse(reply.back().to_string());
    if (body["ok"] == true) {
      EXPECT_EQ(body["command"], c.answer);
      ASSERT_EQ(reply.size(), c.frames + 2);  // the frames, the delimiter, the reply
      for (size_t i = 0; i < c.frames; ++i) EXPECT_EQ(reply[i].to_string(), "hop" + std::to_string(i));
    } else {
      EXPECT_EQ(body["error"].get<std::string>().rfind(c.answer, 0), 0u) << body.dump();
    }
  }
}

// A request still owed when the server stops is answered all the same: with its own reply if
// it has been acted on, else "closing"; no client is left waiting.
TEST_F(ControlServerFixture, StoppingAnswersEveryRequestStillOwed) {
  zmq::socket_t done = Client();
  zmq::socket_t waiting = Client();
  done.send(zmq::buffer(std::string("stop")));
  ASSERT_TRUE(actor.WaitFor(1));
  waiting.send(zmq::buffer(std::string("run")));
  ASSERT_TRUE(actor.WaitFor(2));
  {
    std::lock_guard lock(actor.mutex);
    actor.waiting.front().second(OkReply("stop"));  // acted on just before the end
  }
  server->Stop();
  EXPECT_EQ(Receive(done), json({{"ok", true}, {"command", "stop"}}));
  EXPECT_EQ(Receive(waiting), json({{"ok", false}, {"error", "closing"}}));
  server.reset();  // its reply now, after the server has gone, is dropped
  actor.ReplyAll(OkReply("run"));
}

TEST(ControlServerBind, AnEndpointThatCannotBeBoundNamesItselfAndTheReason) {
  TempDir dir;
  const std::string used = "ipc://" + (dir / "control");
  ControlServer first(used);
  zmq::context_t context;
  zmq::socket_t tcp(context, zmq::socket_type::rep);
  tcp.bind("tcp://127.0.0.1:*");
  const std::string taken = tcp.get(zmq::sockopt::last_endpoint);
  const std::pair<std::string, std::string> cases[] = {
      {"tcp://127.0.0.1", "Invalid argument"},
      {"nonsense", "Invalid argument"},
      {"bogus://x", "Protocol not supported"},
      {taken, "Address already in use"},
      {"ipc://" + (dir / "no/such/dir/control"), "No such file or directory"},
  };
  for (const auto& [endpoint, reason] : cases) {
    try {
      ControlServer server(endpoint);
      ADD_FAILURE() << endpoint << " was bound";
    } catch (const ControlBindError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot bind the control socket to " + endpoint + ": " + reason);
    }
  }
}

}  // namespace
