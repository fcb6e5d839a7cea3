// SPDX-License-Identifier: GPL-3.0-or-later
// The stream publisher with real subscribers on loopback TCP.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <thread>

#include <zmq_addon.hpp>

#include "HandshakeClient.h"
#include "StreamPublisher.h"

namespace {

using namespace std::chrono_literals;

RunShape Shape(int32_t channels = 3, int32_t scans = 4, uint64_t number = 1) {
  RunShape run;
  run.Run = number;
  run.ScanRate = 34375;
  run.ChannelCount = channels;
  run.ScansPerFrame = scans;
  for (int32_t i = 0; i < channels; ++i) run.ChannelList.push_back(static_cast<uint32_t>(i));
  run.InputRange = "+-10 V";
  return run;
}

TEST(StreamMessages, HeadersAreCompactJsonWithEveryField) {
  RunShape shape = Shape(2, 1024, 3);
  shape.ChannelList = {7, 0};
  shape.ScanRate = 1234.5;
  EXPECT_EQ(RunStartJson(shape, 17),
            R"({"event":"start","run":3,"channels":2,"scan_rate":1234.5,"unit":"V","format":"float32le",)"
            R"("scans_per_frame":1024,"channel_list":[7,0],"range":"+-10 V","time_ns":17})");
  EXPECT_EQ(FrameHeaderJson(shape, 41, 41984, 1000, -5),
            R"({"run":3,"frame":41,"first_scan":41984,"scans":1000,"channels":2,"scan_rate":1234.5,)"
            R"("unit":"V","format":"float32le","time_ns":-5})");
  EXPECT_EQ(RunEndJson(3, 40, 2, "", 9),
            R"({"event":"end","run":3,"frames":40,"dropped":2,"reason":"Stop","time_ns":9})");
  EXPECT_EQ(RunEndJson(1, 0, 0, "Acquisition ended: board \"x\"\\\n\x01", 0),
            R"({"event":"end","run":1,"frames":0,"dropped":0,"reason":"Acquisition ended: board \"x\"\\\n\u0001","time_ns":0})");
  // The board's rate, a whole number, reads as one, as the README shows it.
  shape.ScanRate = 34375.0;
  shape.Run = 1;
  EXPECT_EQ(FrameHeaderJson(shape, 0, 0, 1024, 1765000000123456789),
            R"({"run":1,"frame":0,"first_scan":0,"scans":1024,"channels":2,"scan_rate":34375,)"
            R"("unit":"V","format":"float32le","time_ns":1765000000123456789})");
}

// A frame's events, each with every field; a mark has no level.
TEST(StreamMessages, EventsAreOneMessagePerFrame) {
  FrameEvent rising;
  rising.Scan = 3310;
  rising.TimeNs = 17;
  rising.Level = 2.5;
  rising.Value = 2.75;
  FrameEvent mark;
  mark.Scan = 3312;
  mark.TimeNs = 18;
  mark.Source = EventSource::Mark;
  mark.Kind = EventKind::Mark;
  mark.Value = -1;
  mark.Label = "dose \"2\"";
  const FrameEvent events[] = {rising, mark};
  EXPECT_EQ(EventsJson(4, events),
            R"({"run":4,"events":[{"scan":3310,"time_ns":17,"source":"limit1","kind":"rising","level":2.5,)"
            R"("value":2.75,"label":""},{"scan":3312,"time_ns":18,"source":"mark","kind":"mark","level":null,)"
            R"("value":-1,"label":"dose \"2\""}]})");
  // Whatever the label holds, the message is JSON that reads back to it.
  mark.Label = "a\\b\"c\u00e9\u2603";
  const FrameEvent one[] = {mark};
  EXPECT_EQ(nlohmann::json::parse(EventsJson(1, one))["events"][0]["label"], mark.Label);
}

TEST(StreamMessages, SamplesAreFloat32LittleEndian) {
  const double volts[] = {1.0, -2.5, 0.1, 1e40};
  unsigned char out[16];
  ToFloat32Le(volts, 4, out);
  const unsigned char expected[] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0,
                                    0xcd, 0xcc, 0xcc, 0x3d, 0x00, 0x00, 0x80, 0x7f};
  EXPECT_EQ(0, std::memcmp(out, expected, sizeof expected));
}

TEST(StreamPublisher, EndpointsThatCannotBeBoundSayWhy) {
  StreamPublisher taken("tcp://127.0.0.1:*");
  const struct {
    std::string endpoint;
    std::string reason;
  } cases[] = {
      {taken.Endpoint(), "Address already in use"},
      {"tcp://127.0.0.1:99999", "Invalid argument (port out of range)"},
      {"tcp://127.0.0.1:4294967296", "Invalid argument (port out of range)"},
      {"tcp://127.0.0.1:000065536", "Invalid argument (port out of range)"},
      {"tcp://127.0.0.1:+5556", "Invalid argument (port is not a number)"},
      {"tcp://127.0.0.1:5201", "TCP port 5201 is the program's line server's"},
      {"inproc://stream", "an inproc:// endpoint is reachable from inside the program only; use tcp:// or ipc://"},
      {"tcp://127.0.0.1:", "Invalid argument"},
      {"nonsense", "Invalid argument"},
      {"udp2://127.0.0.1:5", "Protocol not supported"},
      {"ipc:///nonexistent-kx-dir/stream", "No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      StreamPublisher publisher(c.endpoint);
      ADD_FAILURE() << c.endpoint << " was bound";
    } catch (const StreamBindError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason) << c.endpoint;
    }
  }
}

// A subscriber to every topic, receiving in this thread.
struct Subscriber {
  explicit Subscriber(const std::string& endpoint) : socket(context, zmq::socket_type::sub) {
    socket.set(zmq::sockopt::rcvhwm, 0);  // keeps all it is sent: losses are the publisher's
    socket.set(zmq::sockopt::rcvtimeo, 5000);
    socket.set(zmq::sockopt::subscribe, "");
    socket.connect(endpoint);
  }
  std::optional<std::vector<zmq::message_t>> Next() {
    std::vector<zmq::message_t> parts;
    if (!zmq::recv_multipart(socket, std::back_inserter(parts))) return std::nullopt;
    return parts;
  }
  // Until the subscription has reached the publisher: a run it sees start.
  // Its end is read too, however slowly it comes, so that a test's first message is its own.
  bool Join(StreamPublisher& publisher) {
    auto isEnd = [](const std::vector<zmq::message_t>& m) {
      return m[0].to_string_view() == "run" && m[1].to_string_view().starts_with(R"({"event":"end")");
    };
    socket.set(zmq::sockopt::rcvtimeo, 20);
    bool joined = false;
    bool ended = false;
    for (int i = 0; i < 250 && !joined; ++i) {
      publisher.BeginRun(Shape());
      publisher.EndRun("");
      while (auto m = Next()) {
        joined = true;
        ended = isEnd(*m);
      }
    }
    socket.set(zmq::sockopt::rcvtimeo, 5000);
    while (joined && !ended) {
      const auto m = Next();
      if (!m) return false;
      ended = isEnd(*m);
    }
    return joined;
  }
  zmq::context_t context;
  zmq::socket_t socket;
};

std::string Text(const zmq::message_t& m) { return std::string(m.data<char>(), m.size()); }

TEST(StreamPublisher, ARunArrivesWholeBetweenItsStartAndEndMessages) {
  StreamPublisher publisher("tcp://127.0.0.1:*");
  Subscriber sub(publisher.Endpoint());
  ASSERT_TRUE(sub.Join(publisher));
  const uint64_t run = publisher.Stats().Run + 1;
  const RunShape shape = Shape(3, 4, run);
  publisher.BeginRun(shape);
  EXPECT_TRUE(publisher.Stats().Publishing);
  std::vector<double> volts(12);
  for (int f = 0; f < 5; ++f) {
    for (size_t i = 0; i < volts.size(); ++i) volts[i] = f * 100 + static_cast<double>(i) / 4;
    publisher.Offer(TapFrame{.Volts = volts.data(), .Scans = f == 4 ? 2 : 4, .FirstScan = f * 4});  // a short last frame
  }
  EXPECT_TRUE(publisher.EndRun("").empty());

  auto start = sub.Next();
  ASSERT_TRUE(start);
  ASSERT_EQ(start->size(), 2u);
  EXPECT_EQ(Text((*start)[0]), "run");
  EXPECT_EQ(Text((*start)[1]).rfind(R"({"event":"start","run":)" + std::to_string(run) + ",", 0), 0u);
  for (int f = 0; f < 5; ++f) {
    auto frame = sub.Next();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 3u);
    EXPECT_EQ(Text((*frame)[0]), "frame");
    const int scans = f == 4 ? 2 : 4;
    EXPECT_EQ(Text((*frame)[1]).rfind("{\"run\":" + std::to_string(run) + ",\"frame\":" + std::to_string(f) +
                                          ",\"first_scan\":" + std::to_string(f * 4) +
                                          ",\"scans\":" + std::to_string(scans) + ",",
                                      0),
              0u)
        << Text((*frame)[1]);
    ASSERT_EQ((*frame)[2].size(), static_cast<size_t>(scans) * 3 * 4);
    std::vector<float> got(static_cast<size_t>(scans) * 3);
    std::memcpy(got.data(), (*frame)[2].data(), (*frame)[2].size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<float>(f * 100 + i / 4.0));
  }
  auto end = sub.Next();
  ASSERT_TRUE(end);
  EXPECT_EQ(Text((*end)[1]).rfind(R"({"event":"end","run":)" + std::to_string(run) +
                                      R"(,"frames":5,"dropped":0,"reason":"Stop",)",
                                  0),
            0u)
      << Text((*end)[1]);
  const auto stats = publisher.Stats();
  EXPECT_FALSE(stats.Publishing);
  EXPECT_EQ(stats.Run, run);
  EXPECT_EQ(stats.FramesPublished, 5u);
  EXPECT_EQ(stats.FramesDropped, 0u);
}

// The producer outruns a queue of two slots: what does not fit is dropped and counted, and a
// subscriber sees exactly the frames that were not, numbered as offered.
TEST(StreamPublisher, AFullQueueDropsAndCountsAndTheGapsShowInFrameNumbers) {
  StreamPublisher::Options options;
  options.QueueSeconds = 0;  // the fewest slots: two
  options.SendHighWaterMark = 0;  // no losses past the queue
  StreamPublisher publisher("tcp://127.0.0.1:*", options);
  Subscriber sub(publisher.Endpoint());
  ASSERT_TRUE(sub.Join(publisher));
  std::vector<double> volts(8 * 1024, 1.0);
  publisher.BeginRun(Shape(8, 1024));
  // Offers until the queue has overflowed at least once, however fast this machine sends.
  int offered = 0;
  while (offered < 2000 || (publisher.Stats().FramesDropped == 0 && offered < 10000)) {
    publisher.Offer(TapFrame{.Volts = volts.data(), .Scans = 1024, .FirstScan = int64_t(offered) * 1024});
    ++offered;
  }
  const std::vector<std::string> lines = publisher.EndRun("Acquisition ended: board halted");
  const auto stats = publisher.Stats();
  EXPECT_GT(stats.FramesDropped, 0u) << "the publisher kept up with a producer that never waits";
  EXPECT_EQ(stats.FramesPublished + stats.FramesDropped, static_cast<uint64_t>(offered));
  EXPECT_EQ(lines, std::vector<std::string>{"Streaming dropped " + std::to_string(stats.FramesDropped) + " frames"});

  ASSERT_TRUE(sub.Next());  // start
  uint64_t received = 0;
  long last = -1;
  for (;;) {
    auto m = sub.Next();
    ASSERT_TRUE(m);
    if (Text((*m)[0]) == "run") {
      EXPECT_NE(Text((*m)[1]).find(R"("frames":)" + std::to_string(stats.FramesPublished) + R"(,"dropped":)" +
                                   std::to_string(stats.FramesDropped) +
                                   R"(,"reason":"Acquisition ended: board halted")"),
                std::string::npos)
          << Text((*m)[1]);
      break;
    }
    const std::string header = Text((*m)[1]);
    const long frame = std::stol(header.substr(header.find("\"frame\":") + 8));
    EXPECT_GT(frame, last);
    EXPECT_NE(header.find("\"first_scan\":" + std::to_string(frame * 1024) + ","), std::string::npos);
    last = frame;
    ++received;
  }
  EXPECT_EQ(received, stats.FramesPublished);
}

// ZeroMQ's events of `socket` (e.g. ZMQ_EVENT_DISCONNECTED), read from a monitor.
struct Monitor {
  Monitor(zmq::context_t& context, zmq::socket_t& socket, int events, const std::string& name)
      : pair(context, zmq::socket_type::pair) {
    zmq_socket_monitor(socket.handle(), ("inproc://" + name).c_str(), events);
    pair.set(zmq::sockopt::rcvtimeo, 10000);
    pair.connect("inproc://" + name);
  }
  bool Next() {  // an event before the time-out
    std::vector<zmq::message_t> parts;
    return zmq::recv_multipart(pair, std::back_inserter(parts)).has_value();
  }
  zmq::socket_t pair;
};

// A TCP connection of our own, to speak ZMTP byte by byte.
struct RawPeer {
  // `receiveBuffer`: the kernel's room for what arrives, set before connecting (0: the default).
  explicit RawPeer(const std::string& endpoint, int receiveBuffer = 0) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~RawPeer() { ::close(fd); }
  void Send(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;  // closed meanwhile
      at += static_cast<size_t>(n);
    }
  }
  // True when the other side closes the connection (what it sent is skipped). The bound is
  // generous: the publisher first reads through all a peer sent, slowly under ThreadSanitizer.
  bool ClosedByPeer() {
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  int fd;
};

// What a PUB socket does with subscriptions, this one does: each subscriber gets the topics its
// subscriptions are prefixes of, a cancelled subscription ends, and one longer than every
// topic or the prefix of none matches nothing.
TEST(StreamPublisher, SubscriptionsSelectTopicsAsAPubSocketWould) {
  StreamPublisher publisher("tcp://127.0.0.1:*");
  zmq::context_t context;
  struct Case {
    std::vector<std::string> subscriptions;
    bool frames, runs, events;
  };
  // A frame and its events go out in one write to a subscriber that takes both: each of the
  // others still gets whole messages of its topics only.
  const std::vector<Case> cases = {
      {{"fr"}, true, false, false},         {{"run"}, false, true, false},
      {{"r", "frame"}, true, true, false},  {{"framex", "runs", "x"}, false, false, false},
      {{"", "frame", "framex"}, true, true, true}, {{"ev"}, false, false, true},
      {{"event", "frame"}, true, false, true},
  };
  std::vector<zmq::socket_t> subs;
  for (const Case& c : cases) {
    subs.emplace_back(context, zmq::socket_type::sub);
    for (const std::string& topic : c.subscriptions) subs.back().set(zmq::sockopt::subscribe, topic);
    subs.back().set(zmq::sockopt::rcvtimeo, 0);
    subs.back().connect(publisher.Endpoint());
  }
  // One that cancels "frame" after it got frames: subscribing to "run" after the cancel tells
  // when the cancel has arrived, as both come in order.
  zmq::socket_t cancelling(context, zmq::socket_type::sub);
  cancelling.set(zmq::sockopt::subscribe, "frame");
  cancelling.set(zmq::sockopt::rcvtimeo, 0);
  cancelling.connect(publisher.Endpoint());

  std::vector<int> frames(cases.size()), runs(cases.size()), events(cases.size());
  bool cancelled = false, runAfterCancel = false;
  int framesAfterCancel = 0;
  const std::vector<double> volts(12, 1.0);
  const std::vector<FrameEvent> found = {FrameEvent{2, 0, EventSource::Limit1, EventKind::Rising, 0.5, 1.0, {}}};
  for (int round = 0; round < 300; ++round) {
    publisher.BeginRun(Shape());
    publisher.Offer(TapFrame{volts.data(), 4, 0, found});
    publisher.EndRun("");
    std::this_thread::sleep_for(10ms);
    for (size_t i = 0; i < subs.size(); ++i) {
      std::vector<zmq::message_t> parts;
      while (zmq::recv_multipart(subs[i], std::back_inserter(parts))) {
        const std::string topic = Text(parts[0]);
        EXPECT_EQ(parts.size(), topic == "frame" ? 3u : 2u) << topic;
        if (topic == "event") EXPECT_EQ(nlohmann::json::parse(Text(parts[1]))["events"][0]["scan"], 2);
        (topic == "frame" ? frames : topic == "run" ? runs : events)[i]++;
        parts.clear();
      }
    }
    std::vector<zmq::message_t> parts;
    while (zmq::recv_multipart(cancelling, std::back_inserter(parts))) {
      if (Text(parts[0]) == "run") runAfterCancel = true;
      if (Text(parts[0]) == "frame" && runAfterCancel) ++framesAfterCancel;
      if (Text(parts[0]) == "frame" && !cancelled) {
        cancelled = true;
        cancelling.set(zmq::sockopt::unsubscribe, "frame");
        cancelling.set(zmq::sockopt::subscribe, "run");
      }
      parts.clear();
    }
    bool all = runAfterCancel;
    for (size_t i = 0; i < cases.size(); ++i)
      all = all && (!cases[i].frames || frames[i] > 0) && (!cases[i].runs || runs[i] > 0) &&
            (!cases[i].events || events[i] > 0);
    if (all && round > 20) break;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i] > 0, cases[i].frames);
    EXPECT_EQ(runs[i] > 0, cases[i].runs);
    EXPECT_EQ(events[i] > 0, cases[i].events);
    if (cases[i].frames && cases[i].events) EXPECT_EQ(events[i], frames[i]);
  }
  EXPECT_TRUE(runAfterCancel);
  EXPECT_EQ(framesAfterCancel, 0);
}

// A subscriber that sends a subscription of 1 MiB is cut off (each time libzmq connects it
// again), one that sends tens of thousands of subscriptions that match nothing leaves nothing
// behind, and a subscriber that behaves gets every frame meanwhile.
TEST(StreamPublisher, HugeAndCountlessSubscriptionsCostTheOtherSubscribersNothing) {
  StreamPublisher::Options options;
  options.SendHighWaterMark = 0;  // no losses past the queue
  StreamPublisher publisher("tcp://127.0.0.1:*", options);
  Subscriber good(publisher.Endpoint());
  ASSERT_TRUE(good.Join(publisher));

  // Over a plain socket: a libzmq SUB holding a subscription of 1 MiB crashes itself when it
  // closes (its trie is freed recursively, a level per byte).
  RawPeer huge(publisher.Endpoint());
  huge.Send(std::string("\xff\0\0\0\0\0\0\0\x01\x7f\x03\x01NULL", 16) + std::string(48, '\0'));
  huge.Send(std::string("\x04\x19\x05READY\x0bSocket-Type\0\0\0\x03SUB", 27));
  huge.Send(std::string("\x02\0\0\0\0\0\x10\0\x01", 9) + std::string(1 << 20, 'f'));
  zmq::context_t context;
  zmq::socket_t countless(context, zmq::socket_type::sub);
  countless.connect(publisher.Endpoint());
  std::mt19937_64 random(3);
  for (int i = 0; i < 20000; ++i) {
    std::string topic(16, '\0');
    for (char& c : topic) c = static_cast<char>(random());
    countless.set(zmq::sockopt::subscribe, topic);
  }

  std::vector<double> volts(12, 0.5);
  publisher.BeginRun(Shape());
  for (int f = 0; f < 200; ++f) {
    publisher.Offer(TapFrame{volts.data(), 4, 0, {}});
    if (f % 20 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(huge.ClosedByPeer()) << "the subscriber of 1 MiB was never cut off";
  EXPECT_TRUE(publisher.EndRun("").empty());
  EXPECT_EQ(publisher.Stats().FramesDropped, 0u);

  ASSERT_TRUE(good.Next());  // start
  for (int f = 0; f < 200; ++f) {
    auto m = good.Next();
    ASSERT_TRUE(m);
    ASSERT_EQ(Text((*m)[0]), "frame");
    ASSERT_NE(Text((*m)[1]).find("\"frame\":" + std::to_string(f) + ","), std::string::npos) << Text((*m)[1]);
  }
  auto end = good.Next();
  ASSERT_TRUE(end);
  EXPECT_NE(Text((*end)[1]).find(R"("frames":200,"dropped":0)"), std::string::npos) << Text((*end)[1]);
  countless.set(zmq::sockopt::rcvtimeo, 200);
  zmq::message_t nothing;
  EXPECT_FALSE(countless.recv(nothing)) << "subscriptions that match no topic matched one";
}

// A subscriber that asks for heartbeats (ZMTP's PING) is answered and stays connected: one
// whose PINGs went unanswered would be dropped by its own library after the time-out; over
// three time-outs it stays.
TEST(StreamPublisher, ASubscriberWithHeartbeatsStaysConnected) {
  StreamPublisher publisher("tcp://127.0.0.1:*");
  zmq::context_t context;
  zmq::socket_t sub(context, zmq::socket_type::sub);
  Monitor events(context, sub, ZMQ_EVENT_DISCONNECTED, "heartbeat");
  events.pair.set(zmq::sockopt::rcvtimeo, 3000);
  sub.set(zmq::sockopt::heartbeat_ivl, 50);
  sub.set(zmq::sockopt::heartbeat_timeout, 1000);
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect(publisher.Endpoint());
  EXPECT_FALSE(events.Next()) << "disconnected: its PINGs were not answered";
}

// Past the most subscribers its descriptors allow, the stream refuses in the handshake with
// status 400, as a ZAP handler would; a subscriber that leaves makes room for another.
TEST(StreamPublisher, SubscribersPastTheCapAreRefusedAndOneThatLeavesMakesRoom) {
  StreamPublisher::Options options;
  options.MaxSubscribers = 3;
  StreamPublisher publisher("tcp://127.0.0.1:*", options);
  zmq::context_t context;
  int number = 0;
  std::vector<std::unique_ptr<HandshakeClient>> subscribers;
  for (int i = 0; i < 5; ++i) {
    subscribers.push_back(
        std::make_unique<HandshakeClient>(context, zmq::socket_type::sub, publisher.Endpoint(), number++));
    EXPECT_EQ(subscribers.back()->Wait(), i < 3 ? Outcome::Admitted : Outcome::Refused) << "subscriber " << i;
  }
  EXPECT_EQ(subscribers[4]->refusalStatus, 400);
  subscribers.erase(subscribers.begin());
  Outcome outcome = Outcome::Refused;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (outcome == Outcome::Refused && std::chrono::steady_clock::now() < deadline) {
    auto newcomer = std::make_unique<HandshakeClient>(context, zmq::socket_type::sub, publisher.Endpoint(), number++);
    outcome = newcomer->Wait();
    if (outcome == Outcome::Admitted) subscribers.push_back(std::move(newcomer));
  }
  EXPECT_EQ(outcome, Outcome::Admitted);
}

// The greeting goes out in steps, each a message of its own: with a queue of one message a step
// can find the last one still queued, and must wait for it rather than be lost (the peer would
// wait for it until its handshake timed out).
TEST(StreamPublisher, HandshakesCompleteWithASendHighWaterMarkOfOne) {
  StreamPublisher::Options options;
  options.SendHighWaterMark = 1;
  StreamPublisher publisher("tcp://127.0.0.1:*", options);
  zmq::context_t context;
  for (int number = 0; number < 5; ++number) {
    HandshakeClient client(context, zmq::socket_type::sub, publisher.Endpoint(), number);
    EXPECT_EQ(client.Wait(), Outcome::Admitted) << "subscriber " << number;
  }
}

// A peer cut off while its queue is full (it does not read) cannot be closed at that moment;
// it keeps its place under the cap and is closed as soon as the queue has room, also between
// runs, when no frame goes out that would try again.
TEST(StreamPublisher, APeerCutOffWhileItsQueueIsFullIsClosedAllTheSame) {
  StreamPublisher::Options options;
  options.MaxSubscribers = 1;
  options.SendHighWaterMark = 1;
  StreamPublisher publisher("tcp://127.0.0.1:*", options);
  RawPeer hostile(publisher.Endpoint(), 4096);
  std::string hello(64, '\0');
  hello[0] = '\xff';
  hello[9] = '\x7f';
  hello[10] = 3;
  hello[11] = 1;
  std::memcpy(&hello[12], "NULL", 4);
  const std::string readyBody = std::string("\x05READY\x0bSocket-Type\0\0\0\x03SUB", 25);
  hostile.Send(hello + std::string("\x04", 1) + static_cast<char>(readyBody.size()) + readyBody);
  // PINGs whose PONGs it does not read, until they fill the kernel's buffers and its queue.
  const std::string pingBody = std::string("\x04PING\0\x00", 7);  // no time-to-live, no context
  const std::string ping = std::string("\x04", 1) + static_cast<char>(pingBody.size()) + pingBody;
  std::string pings;
  for (int i = 0; i < 2000; ++i) pings += ping;
  for (int i = 0; i < 100; ++i) hostile.Send(pings);
  // A message part past the size limit (a long frame of 300 bytes): cut off.
  hostile.Send(std::string("\x02\0\0\0\0\0\0\x01\x2c", 9) + std::string(300, 'x'));
  EXPECT_TRUE(hostile.ClosedByPeer()) << "a peer cut off was left connected";
  // Its place is free again: a newcomer is admitted (one that connects while the publisher
  // still winds the closed peer up may be refused or go unanswered; another then tries).
  zmq::context_t context;
  Outcome outcome = Outcome::Refused;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  for (int number = 0; outcome != Outcome::Admitted && std::chrono::steady_clock::now() < deadline; ++number) {
    HandshakeClient next(context, zmq::socket_type::sub, publisher.Endpoint(), number);
    outcome = next.Wait();
  }
  EXPECT_EQ(outcome, Outcome::Admitted);
}

}  // namespace
