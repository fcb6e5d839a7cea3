// SPDX-License-Identifier: GPL-3.0-or-later
// The real program on the demo board under Xvfb, driven through its control socket by Python
// clients (python3-zmq), as an experiment script would drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "RecordingFiles.h"
#include "XSession.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The demo board's input 0 repeats every frame and input 7 is a steady 2.5 V.
void ExpectDemoSignals(const WavContents& w) {
  ASSERT_TRUE(w.Ok) << w.Error;
  ASSERT_EQ(w.Info.channels, 8);
  ASSERT_GT(w.Info.frames, 0);
  EXPECT_EQ(w.Info.frames % 1024, 0) << "whole frames";
  for (sf_count_t s = 0; s < w.Info.frames; ++s) {
    if (s + 1024 < w.Info.frames) ASSERT_EQ(w.At(s + 1024, 0), w.At(s, 0)) << "scan " << s;
    ASSERT_NEAR(w.At(s, 7), 2.5, 20.0 / 65536) << "scan " << s;
  }
}

struct RemoteProgram : ::testing::Test {
  XSession x;
  TempDir dir;
  std::string endpoint = "ipc://" + (dir / "control");

  void SetUp() override {
    if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  }
  std::vector<std::string> Env() const {
    return {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=", "LANG=C", "LC_ALL=C", "DISPLAY=" + x.Display()};
  }
  // Runs a Python client to its end; its exit status, with what it wrote.
  int Python(const std::vector<std::string>& args, std::string& output) {
    ChildProcess py("/usr/bin/python3", {}, args);
    const int status = py.WaitExit(120s);
    output = py.Out() + py.Err();
    return status;
  }
};

TEST_F(RemoteProgram, AScriptRecordsTwoRunsToTheNamesItGaveAndTheWindowShowsWhoPressed) {
  // `record NAME` files go to the folder of --record's file; that file itself is never used.
  ChildProcess app(KESTRIX_AIN_EXE, Env(),
                   {"--demo", "--record", dir / "unused.wav", "--control", endpoint});
  ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
  std::string output;
  ASSERT_EQ(Python({KX_TESTS_DIR "/control_session.py", "session", endpoint}, output), 0)
      << output << app.Out();  // the log shows a run the board ended early
  ASSERT_TRUE(app.WaitForLine("Acquisition stopped"));

  EXPECT_EQ(Files(dir.Path()), (std::vector<std::string>{"control", "first.wav", "first.wav.events.csv", "first.wav.manifest.json",
                                                         "second.csv", "second.csv.events.csv", "second.csv.manifest.json"}));
  const WavContents w = ReadWav(dir / "first.wav");
  ExpectDemoSignals(w);
  EXPECT_GE(w.Info.frames, 34 * 1024);
  const std::vector<std::string> csv = Lines(ReadText(dir / "second.csv"));
  ASSERT_GE(csv.size(), 10u * 1024 + 1);
  EXPECT_EQ(csv[0], "scan,ch0,ch1,ch2,ch3,ch4,ch5,ch6,ch7");
  EXPECT_EQ((csv.size() - 1) % 1024, 0u);
  for (size_t row = 1; row < csv.size(); ++row) {
    std::istringstream in(csv[row]);
    std::vector<std::string> cells;
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 9u) << csv[row];
    ASSERT_EQ(std::stol(cells[0]), static_cast<long>(row - 1));
    ASSERT_NEAR(std::stod(cells[8]), 2.5, 20.0 / 65536) << csv[row];
  }

  // The log: the lines a person pressing the buttons gets, each request that was acted on
  // announced before them; the refused ones left no line. Input 0, an 8 V sine of five cycles
  // a frame, crosses each chart's 2.5 V level five times up and five times down a frame.
  std::vector<std::string> log;
  for (const std::string& line : Lines(app.Out()))
    if (line.rfind("Update Interval: ", 0) != 0) log.push_back(line);
  const auto limits = [](size_t frames, int limit) {
    const std::string n = std::to_string(5 * frames);
    return "Limit " + std::to_string(limit) + " at 2.50 V: " + n + " rising, " + n + " falling";
  };
  const size_t firstFrames = static_cast<size_t>(w.Info.frames / 1024);
  const size_t secondFrames = (csv.size() - 1) / 1024;
  const std::vector<std::string> expected = {
      "TCP Server started on port: 5201",
      "Remote: record first.wav",
      "Remote: run",
      "Initialized 1 board(s)",
      "Remote: stop",
      "Recorded " + std::to_string(firstFrames) + " frames to " + (dir / "first.wav"),
      limits(firstFrames, 1),
      limits(firstFrames, 2),
      limits(firstFrames, 3),
      "Acquisition stopped",
      "Remote: record second.csv",
      "Remote: run",
      "Initialized 1 board(s)",
      "Remote: stop",
      "Recorded " + std::to_string(secondFrames) + " frames to " + (dir / "second.csv"),
      limits(secondFrames, 1),
      limits(secondFrames, 2),
      limits(secondFrames, 3),
      "Acquisition stopped",
  };
  EXPECT_EQ(log, expected) << app.Out();
}

TEST_F(RemoteProgram, AVanishedClientAndAFloodOfStatusRequestsLeaveTheAcquisitionItsPace) {
  ChildProcess app(KESTRIX_AIN_EXE, Env(), {"--demo", "--control", endpoint});
  ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
  std::string output;
  ASSERT_EQ(Python({KX_TESTS_DIR "/control_session.py", "flood", endpoint}, output), 0) << output << app.Out();
  std::cout << output;  // how many other requests were answered, and the slowest
  ASSERT_TRUE(app.WaitForLine("Acquisition stopped"));
  // Every interval of the run, before, during and after the flood: the board's 29.79 ms.
  int intervals = 0;
  for (const std::string& line : Lines(app.Out())) {
    if (line.rfind("Update Interval: ", 0) != 0) continue;
    ++intervals;
    const double ms = std::stod(line.substr(17));
    EXPECT_NEAR(ms, 29.8, 1.0) << line;
  }
  EXPECT_GE(intervals, 3) << app.Out();
  EXPECT_EQ(app.Out().find("Acquisition ended"), std::string::npos) << app.Out();
}

TEST_F(RemoteProgram, TheExampleClientRecordsThreeRunsToNumberedFiles) {
  ChildProcess app(KESTRIX_AIN_EXE, Env(),
                   {"--demo", "--record", dir / "session.wav", "--control", endpoint});
  ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
  std::string output;
  ASSERT_EQ(Python({KX_EXAMPLES_DIR "/control_client.py", "--endpoint", endpoint, "--name", "take.wav",
                    "--seconds", "1"},
                   output),
            0)
      << output;
  EXPECT_EQ(Files(dir.Path()),
            (std::vector<std::string>{"control", "take-2.wav", "take-2.wav.events.csv", "take-2.wav.manifest.json", "take-3.wav",
                                      "take-3.wav.events.csv", "take-3.wav.manifest.json", "take.wav", "take.wav.events.csv", "take.wav.manifest.json"}));
  const std::vector<std::string> said = Lines(output);
  ASSERT_EQ(said.size(), 3u) << output;
  int run = 1;
  for (const std::string name : {"take.wav", "take-2.wav", "take-3.wav"}) {
    const WavContents w = ReadWav(dir / name);
    ExpectDemoSignals(w);
    EXPECT_EQ(said[static_cast<size_t>(run - 1)],
              "run " + std::to_string(run) + ": " + std::to_string(w.Info.frames / 1024) + " frames to " +
                  (dir / name) + ", 0 lost");
    ++run;
  }
}

// The log keeps its last lines only: a client flooding the program with requests, each one
// logged, costs a bounded amount of memory however long it goes on.
TEST_F(RemoteProgram, AFloodOfLoggedRequestsLeavesMemoryBounded) {
  ChildProcess app(KESTRIX_AIN_EXE, Env(), {"--demo", "--control", endpoint});
  ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
  std::string output;
  auto client = std::async(std::launch::async, [&] {
    return Python({KX_TESTS_DIR "/control_session.py", "flood_record", endpoint, std::to_string(app.Pid()),
                   KX_BOUNDS_MEMORY ? "bound" : "report"},
                  output);
  });
  // The program's standard output is read meanwhile, so its log never waits for a full pipe.
  while (client.wait_for(0s) != std::future_status::ready)
    app.WaitForLineWhere([](const std::string&) { return false; }, 200ms);
  ASSERT_EQ(client.get(), 0) << output;
  std::cout << output;
  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(), 0);
}

// A stop waiting for its run to end when the program is asked to end still gets its reply.
TEST_F(RemoteProgram, AStopWaitingWhenTheProgramEndsGetsItsReply) {
  ChildProcess app(KESTRIX_AIN_EXE, Env(), {"--demo", "--control", endpoint});
  ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
  std::string output;
  ASSERT_EQ(Python({KX_TESTS_DIR "/control_session.py", "stop_term", endpoint, std::to_string(app.Pid())}, output),
            0)
      << output << app.Out();
  std::cout << output;
  EXPECT_EQ(app.WaitExit(), 0);
}

TEST(RemoteProgramStart, AnEndpointThatCannotBeBoundEndsTheProgramBeforeAnyWindow) {
  zmq::context_t context;
  zmq::socket_t taken(context, zmq::socket_type::rep);
  taken.bind("tcp://127.0.0.1:*");
  const std::string used = taken.get(zmq::sockopt::last_endpoint);
  const std::pair<std::string, std::string> cases[] = {
      {"bogus://x", "Protocol not supported"},
      {used, "Address already in use"},
  };
  for (const auto& [endpoint, reason] : cases) {
    // No display at all: the program must not get as far as needing one.
    ChildProcess app(KESTRIX_AIN_EXE, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"},
                     {"--demo", "--control", endpoint});
    EXPECT_EQ(app.WaitExit(), 1);
    EXPECT_EQ(app.Err(), "kestrix-ain: cannot bind the control socket to " + endpoint + ": " + reason + "\n");
    EXPECT_EQ(app.Out(), "");
  }
}

}  // namespace
