// SPDX-License-Identifier: GPL-3.0-or-later
// The real program streaming the demo board's frames to outside subscribers: the example
// client and stalled ones, all separate Python processes, as a lab's programs would be.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "RecordingFiles.h"
#include "XSession.h"

namespace {

using namespace std::chrono_literals;

const std::string kPython = "/usr/bin/python3";

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The resident memory of process `pid`, in kB; -1 when it cannot be read.
long VmRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::vector<float> ReadFloats(const std::string& path) {
  const std::string bytes = ReadText(path);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

struct StreamingProgram : ::testing::Test {
  XSession x;
  TempDir dir;
  uint32_t window = 0;

  void SetUp() override {
    if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  }
  std::string Endpoint() const { return "ipc://" + dir / "stream"; }
  std::unique_ptr<ChildProcess> Start(const std::string& recording, const std::string& fault = "") {
    auto app = std::make_unique<ChildProcess>(
        KESTRIX_AIN_EXE,
        std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=", "LANG=C", "LC_ALL=C",
                                 "DISPLAY=" + x.Display(), "KXDEMO_FAULT=" + fault},
        std::vector<std::string>{"--demo", "--record", recording, "--stream", Endpoint()});
    EXPECT_TRUE(app->WaitForLine("TCP Server started on port: 5201")) << app->Err();
    window = x.FindWindow("Kestrix Analog Input");
    EXPECT_NE(window, 0u);
    return app;
  }
  std::unique_ptr<ChildProcess> Client(const std::vector<std::string>& args) {
    auto client = std::make_unique<ChildProcess>(kPython, std::vector<std::string>{}, args);
    EXPECT_TRUE(client->WaitForLineWhere([](const std::string& l) { return l.rfind("connected", 0) == 0; }))
        << client->Err();
    return client;
  }
  // Run, `intervals` "Update Interval" lines, Stop, "Acquisition stopped".
  void RunFor(ChildProcess& app, int intervals) {
    x.Click(window, 37, 583);  // Run
    for (int i = 0; i < intervals; ++i) {
      ASSERT_TRUE(app.WaitForLineWhere([](const std::string& l) { return l.rfind("Update Interval: ", 0) == 0; }))
          << app.Out();
    }
    x.Click(window, 37, 607);  // Stop
    ASSERT_TRUE(app.WaitForLine("Acquisition stopped", 20s)) << app.Out();
  }
};

TEST_F(StreamingProgram, TheExampleClientReceivesTheRunThatIsRecorded) {
  const std::string wav = dir / "run.wav";
  auto app = Start(wav);
  auto client = Client({STREAM_CLIENT, "--runs", "1", "--save", dir / "got", Endpoint()});
  ASSERT_NO_FATAL_FAILURE(RunFor(*app, 3));
  ASSERT_EQ(client->WaitExit(20s), 0) << client->Out() << client->Err();

  const std::string out = client->Out();
  EXPECT_NE(out.find("run 1 started: 8 channels at 34375 scans/s, 1024 scans a frame, range +-10 V\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Count(out, "missing\n"), 1) << "frame numbers not contiguous from 0:\n" << out;
  const auto end = out.find("run 1 ended (Stop): ");
  ASSERT_NE(end, std::string::npos) << out;
  const int published = std::stoi(out.substr(end + 20));
  EXPECT_NE(out.find(std::to_string(published) + " frames published, 0 dropped; " + std::to_string(published) +
                     " received, 0 missing\n"),
            std::string::npos)
      << out;
  EXPECT_GE(published, 90);

  // The stream holds the samples of the recording, bit for bit.
  const WavContents w = ReadWav(wav);
  ASSERT_TRUE(w.Ok) << w.Error;
  const std::vector<float> got = ReadFloats(dir / "got-1.f32");
  ASSERT_EQ(got.size(), static_cast<size_t>(published) * 1024 * 8);
  ASSERT_EQ(got.size(), w.Samples.size());
  EXPECT_EQ(0, std::memcmp(got.data(), w.Samples.data(), got.size() * 4));
  // The demo board's input 7 is a steady 2.5 V, its input 0 repeats every frame.
  for (size_t s = 0; s < got.size() / 8; ++s) {
    ASSERT_NEAR(got[s * 8 + 7], 2.5, 20.0 / 65536) << "scan " << s;
    if (s >= 1024) ASSERT_EQ(got[s * 8], got[(s - 1024) * 8]) << "scan " << s;
  }
  EXPECT_NE(app->Out().find("Recorded " + std::to_string(published) + " frames to "), std::string::npos);
}

// A run the board ends: the run-end message says why, and the log keeps its order.
TEST_F(StreamingProgram, TheEndMessageSaysWhyTheBoardEndedTheRun) {
  auto app = Start(dir / "halted.wav", "halt@40");
  auto client = Client({STREAM_CLIENT, "--runs", "1", "--quiet", Endpoint()});
  x.Click(window, 37, 583);  // Run
  ASSERT_EQ(client->WaitExit(20s), 0) << client->Out() << client->Err();
  EXPECT_NE(client->Out().find("run 1 ended (Acquisition ended: board halted): 39 frames published, 0 dropped; "
                               "39 received, 0 missing\n"),
            std::string::npos)
      << client->Out();
  ASSERT_TRUE(app->WaitForLine("Acquisition stopped")) << app->Out();
  const std::string log = app->Out();
  const auto reason = log.find("Acquisition ended: board halted\n");
  const auto recorded = log.find("Recorded 39 frames to ");
  ASSERT_NE(reason, std::string::npos) << log;
  EXPECT_LT(reason, recorded) << log;
  EXPECT_LT(recorded, log.find("Acquisition stopped\n")) << log;
}

// Nine subscribers read, a tenth never does: the nine get every frame, the board never
// overruns, the recording and the queue lose nothing; only the stalled one misses frames, and
// the program still ends at once when asked.
TEST_F(StreamingProgram, ASubscriberThatNeverReadsCostsOnlyItself) {
  auto app = Start(dir / "fan.wav");
  std::vector<std::unique_ptr<ChildProcess>> readers;
  for (int i = 0; i < 9; ++i) readers.push_back(Client({STREAM_CLIENT, "--runs", "1", "--quiet", Endpoint()}));
  const std::string go = dir / "go";
  auto stalled = Client({STALLED_SUBSCRIBER, Endpoint(), go});
  // About 240 frames: more than the stalled subscriber's high-water mark and socket buffers.
  ASSERT_NO_FATAL_FAILURE(RunFor(*app, 8));

  const std::string log = app->Out();
  EXPECT_EQ(log.find("Acquisition ended"), std::string::npos) << log;
  EXPECT_EQ(log.find("Recording lost"), std::string::npos) << log;
  EXPECT_EQ(log.find("Streaming dropped"), std::string::npos) << log;
  const auto recorded = log.find("Recorded ");
  ASSERT_NE(recorded, std::string::npos) << log;
  const int frames = std::stoi(log.substr(recorded + 9));
  EXPECT_GE(frames, 230);
  const std::string all = std::to_string(frames) + " frames published, 0 dropped; " + std::to_string(frames) +
                          " received, 0 missing\n";
  for (auto& reader : readers) {
    ASSERT_EQ(reader->WaitExit(20s), 0) << reader->Err();
    EXPECT_NE(reader->Out().find(all), std::string::npos) << reader->Out();
  }
  // Frames still queued for the stalled subscriber hold up the program's exit by a bounded
  // linger at most.
  app->Signal(SIGTERM);
  EXPECT_EQ(app->WaitExit(5s), 0) << app->Err();
  std::ofstream{go};
  const auto got = stalled->WaitForLineWhere([](const std::string& l) { return l.rfind("received ", 0) == 0; });
  ASSERT_TRUE(got) << stalled->Err();
  EXPECT_LT(std::stoi(got->substr(9)), frames) << "the stalled subscriber never reached its high-water mark";
}

// During a run, a subscriber sends subscriptions of 1 MiB, then another one distinct short
// subscriptions as fast as it can (both over plain sockets, reconnecting whenever cut off): the
// first is cut off at each try, neither grows the program, and a subscriber that behaves gets
// every frame. (Before, libzmq kept every subscription: the program grew by hundreds of MB.)
TEST_F(StreamingProgram, HostileSubscribersAreCutOffAndCostTheProgramNothing) {
  auto app = Start(dir / "hostile.wav");
  auto reader = Client({STREAM_CLIENT, "--runs", "1", "--quiet", Endpoint()});
  x.Click(window, 37, 583);  // Run
  // Six intervals, 180 frames: every slot of the recording's and the stream's queues has been
  // used once, so the program's memory has settled.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(app->WaitForLineWhere([](const std::string& l) { return l.rfind("Update Interval: ", 0) == 0; }))
        << app->Out();
  }
  const long before = VmRssKb(app->Pid());
  ASSERT_GT(before, 0);
  for (const std::string kind : {"big", "many"}) {
    ChildProcess hostile(kPython, {}, {HOSTILE_SUBSCRIBER, Endpoint(), kind, "5"});
    ASSERT_EQ(hostile.WaitExit(40s), 0) << hostile.Out() << hostile.Err();
    const std::string said = hostile.Out();
    std::cout << kind << ": " << said;
    const auto sent = said.find("sent ");
    ASSERT_NE(sent, std::string::npos) << said;
    const long subscriptions = std::stol(said.substr(sent + 5));
    const long cut = std::stol(said.substr(said.find("cut off ") + 8));
    if (kind == "big") {
      EXPECT_GE(cut, 3) << "a subscriber sending 1 MiB subscriptions was not cut off";
    } else {
      EXPECT_GE(subscriptions, 10000) << said;
    }
  }
  const long after = VmRssKb(app->Pid());
  std::cout << "the program's VmRSS: " << before << " kB before, " << after << " kB after\n";
  if (KX_BOUNDS_MEMORY) EXPECT_LT(after - before, 20 * 1024) << "kB";
  x.Click(window, 37, 607);  // Stop
  ASSERT_TRUE(app->WaitForLine("Acquisition stopped", 20s)) << app->Out();

  const std::string log = app->Out();
  EXPECT_EQ(log.find("Streaming dropped"), std::string::npos) << log;
  ASSERT_EQ(reader->WaitExit(20s), 0) << reader->Err();
  const std::string out = reader->Out();
  const auto end = out.find(" frames published, 0 dropped; ");
  ASSERT_NE(end, std::string::npos) << out;
  const std::string published = out.substr(out.rfind(' ', end - 1) + 1, end - out.rfind(' ', end - 1) - 1);
  EXPECT_NE(out.find(" frames published, 0 dropped; " + published + " received, 0 missing\n"), std::string::npos)
      << out;
  EXPECT_EQ(Count(out, "missing\n"), 1) << "frame numbers not contiguous:\n" << out;
  EXPECT_GE(std::stoi(published), 450);
}

// An endpoint that cannot be bound: one line on standard error, status 1, and nothing else
// started (no display is reachable, so reaching Qt would fail otherwise).
TEST(StreamingProgramStart, AnEndpointThatCannotBeBoundEndsTheProgramAtOnce) {
  zmq::context_t context;
  zmq::socket_t taken(context, zmq::socket_type::rep);
  taken.bind("tcp://127.0.0.1:*");
  const std::string used = taken.get(zmq::sockopt::last_endpoint);
  const struct {
    std::string endpoint, reason;
  } cases[] = {
      {used, "Address already in use"},
      {"tcp://127.0.0.1:70000", "Invalid argument (port out of range)"},
      {"ipc:///nonexistent-kx-dir/stream", "No such file or directory"},
      {"127.0.0.1:5556", "Invalid argument"},
  };
  for (const auto& c : cases) {
    ChildProcess app(KESTRIX_AIN_EXE, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"},
                     {"--demo", "--stream", c.endpoint});
    EXPECT_EQ(app.WaitExit(), 1) << c.endpoint;
    EXPECT_EQ(app.Err(), "kestrix-ain: cannot stream on " + c.endpoint + ": " + c.reason + "\n");
    EXPECT_EQ(app.Out(), "");
  }
}

}  // namespace
