// The stream publisher with real subscribers on loopback TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <zmq_addon.hpp>

#include "StreamPublisher.h"

namespace {

using namespace std::chrono_literals;

StreamRun Shape(int32_t channels = 3, int32_t scans = 4) {
  StreamRun run;
  run.ScanRate = 34375;
  run.ChannelCount = channels;
  run.ScansPerFrame = scans;
  for (int32_t i = 0; i < channels; ++i) run.ChannelList.push_back(static_cast<uint32_t>(i));
  run.InputRange = "+-10 V";
  return run;
}

TEST(StreamMessages, HeadersAreCompactJsonWithEveryField) {
  StreamRun shape = Shape(2, 1024);
  shape.ChannelList = {7, 0};
  shape.ScanRate = 1234.5;
  EXPECT_EQ(RunStartJson(3, shape, 17),
            R"({"event":"start","run":3,"channels":2,"scan_rate":1234.5,"unit":"V","format":"float32le",)"
            R"("scans_per_frame":1024,"channel_list":[7,0],"range":"+-10 V","time_ns":17})");
  EXPECT_EQ(FrameHeaderJson(3, 41, 41984, 1000, shape, -5),
            R"({"run":3,"frame":41,"first_scan":41984,"scans":1000,"channels":2,"scan_rate":1234.5,)"
            R"("unit":"V","format":"float32le","time_ns":-5})");
  EXPECT_EQ(RunEndJson(3, 40, 2, "", 9),
            R"({"event":"end","run":3,"frames":40,"dropped":2,"reason":"Stop","time_ns":9})");
  EXPECT_EQ(RunEndJson(1, 0, 0, "Acquisition ended: board \"x\"\\\n", 0),
            R"({"event":"end","run":1,"frames":0,"dropped":0,"reason":"Acquisition ended: board \"x\"\\\u000a","time_ns":0})");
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
  bool Join(StreamPublisher& publisher) {
    socket.set(zmq::sockopt::rcvtimeo, 20);
    bool joined = false;
    for (int i = 0; i < 250 && !joined; ++i) {
      publisher.BeginRun(Shape());
      publisher.EndRun("");
      while (auto m = Next()) joined = true;
    }
    socket.set(zmq::sockopt::rcvtimeo, 5000);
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
  const StreamRun shape = Shape(3, 4);
  publisher.BeginRun(shape);
  EXPECT_TRUE(publisher.Stats().Streaming);
  std::vector<double> volts(12);
  for (int f = 0; f < 5; ++f) {
    for (size_t i = 0; i < volts.size(); ++i) volts[i] = f * 100 + static_cast<double>(i) / 4;
    publisher.Offer(volts.data(), f == 4 ? 2 : 4);  // a short last frame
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
  EXPECT_FALSE(stats.Streaming);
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
  const int offered = 2000;
  std::vector<double> volts(8 * 1024, 1.0);
  publisher.BeginRun(Shape(8, 1024));
  for (int f = 0; f < offered; ++f) publisher.Offer(volts.data(), 1024);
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

}  // namespace
