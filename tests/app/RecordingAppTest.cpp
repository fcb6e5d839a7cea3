// SPDX-License-Identifier: GPL-3.0-or-later
// The real program recording on the demo board: killed with SIGKILL mid-run, the file reads
// back up to less than a second before its end; past a file-size limit, or ended by a hang-up,
// the run goes on or ends cleanly and the file holds whole frames only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Recorder.h"
#include "RecordingFiles.h"
#include "XSession.h"

namespace {

using namespace std::chrono_literals;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Where the samples of a WAV file begin: after the "data" chunk's id and size.
long DataStart(const std::string& file) {
  const size_t at = file.find("data");
  return at == std::string::npos ? -1 : static_cast<long>(at + 8);
}

TEST(RecordingApp, AKilledRecordingReadsBackToLessThanASecondBeforeItsEnd) {
  XSession x;
  if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  TempDir dir;
  const std::string path = dir / "killed.wav";
  {
    ChildProcess app(KESTRIX_AIN_EXE,
                     {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=", "LANG=C", "LC_ALL=C",
                      "DISPLAY=" + x.Display()},
                     {"--demo", "--record", path});
    ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
    const uint32_t window = x.FindWindow("Kestrix Analog Input");
    ASSERT_NE(window, 0u);
    x.Click(window, 37, 583);  // Run
    ASSERT_TRUE(app.WaitForLine("Initialized 1 board(s)")) << app.Out();
    // Three update intervals: about 90 frames recorded and several header updates.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Count(app.Out(), "Update Interval: ") < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(Count(app.Out(), "Update Interval: "), 3) << app.Out();
    ASSERT_EQ(Count(app.Out(), "Acquisition stopped"), 0) << "the run ended before the kill";
  }  // SIGKILL

  const std::string file = ReadText(path);
  const long start = DataStart(file);
  ASSERT_GT(start, 0);
  const long scansOnDisk = (static_cast<long>(file.size()) - start) / (8 * 4);
  const WavContents w = ReadWav(path);
  ASSERT_TRUE(w.Ok) << w.Error;
  EXPECT_EQ(w.Info.frames % 1024, 0) << "whole frames";
  EXPECT_GE(w.Info.frames, 60 * 1024) << "the file was cut off long before its end";
  EXPECT_LE(scansOnDisk - w.Info.frames, 34375) << "more than a second lost";
  // The demo board's input 0 repeats every frame, input 7 is a steady 2.5 V.
  for (sf_count_t s = 0; s < w.Info.frames; ++s) {
    if (s + 1024 < w.Info.frames) ASSERT_EQ(w.At(s + 1024, 0), w.At(s, 0)) << "scan " << s;
    ASSERT_NEAR(w.At(s, 7), 2.5, 20.0 / 65536) << "scan " << s;
  }
}

// The X server stalls for a second mid-run, as a busy or remote display does: the window cannot
// draw, but the board is not held up. The file gets every frame, the charts skip and say so,
// and ending the program while the server is stalled still ends the run cleanly.
struct StalledDisplay : ::testing::Test {
  XSession x;
  TempDir dir;
  uint32_t window = 0;

  void SetUp() override {
    if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  }
  std::vector<std::string> Env() const {
    return {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=", "LANG=C", "LC_ALL=C", "DISPLAY=" + x.Display()};
  }
  // Run pressed, and frames flowing for two update intervals.
  void StartRun(ChildProcess& app) {
    ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
    window = x.FindWindow("Kestrix Analog Input");
    ASSERT_NE(window, 0u);
    x.Click(window, 37, 583);  // Run
    ASSERT_TRUE(WaitForCount(app, "Update Interval: ", 2)) << app.Out();
  }
  static bool WaitForCount(ChildProcess& app, const std::string& what, int n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Count(app.Out(), what) < n && std::chrono::steady_clock::now() < deadline) {
      app.WaitForLine("", 50ms);  // reads what the program writes meanwhile
    }
    return Count(app.Out(), what) >= n;
  }
};

TEST_F(StalledDisplay, LosesNoFrameOfTheRunOrTheRecording) {
  const std::string path = dir / "stalled.wav";
  ChildProcess app(KESTRIX_AIN_EXE, Env(), {"--demo", "--record", path});
  ASSERT_NO_FATAL_FAILURE(StartRun(app));
  x.Pause(true);
  std::this_thread::sleep_for(1s);
  x.Pause(false);
  ASSERT_TRUE(WaitForCount(app, "Update Interval: ", 5)) << app.Out();
  x.Click(window, 37, 607);  // Stop
  ASSERT_TRUE(app.WaitForLine("Acquisition stopped", 10s)) << app.Out();
  const std::string out = app.Out();
  EXPECT_EQ(out.find("Acquisition ended"), std::string::npos) << out;
  EXPECT_EQ(out.find("Recording lost"), std::string::npos) << out;
  std::smatch skipped;
  ASSERT_TRUE(std::regex_search(out, skipped, std::regex("Charts skipped (\\d+) of (\\d+) frames while the window was busy\n")))
      << out;
  std::smatch recorded;
  ASSERT_TRUE(std::regex_search(out, recorded, std::regex("Recorded (\\d+) frames to "))) << out;
  EXPECT_EQ(recorded[1].str(), skipped[2].str()) << "every frame of the run is in the file";
  // How many the stall skips depends on the machine's speed; that the charts skipped (the line
  // comes only then) and still drew some of the run does not.
  EXPECT_LT(std::stoi(skipped[1].str()), std::stoi(skipped[2].str())) << "the charts drew nothing";
  const WavContents w = ReadWav(path);
  ASSERT_TRUE(w.Ok) << w.Error;
  EXPECT_EQ(w.Info.frames, std::stol(recorded[1].str()) * 1024);
  for (sf_count_t s = 1024; s < w.Info.frames; ++s) {
    ASSERT_EQ(w.At(s, 0), w.At(s - 1024, 0)) << "scan " << s;  // input 0 repeats every frame
  }
  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(), 0);
}

TEST_F(StalledDisplay, SigtermWhileTheDisplayIsStalledEndsCleanly) {
  ChildProcess app(KESTRIX_AIN_EXE, Env(), {"--demo", "--record", dir / "term.wav"});
  ASSERT_NO_FATAL_FAILURE(StartRun(app));
  x.Pause(true);
  std::this_thread::sleep_for(300ms);  // frames pile up behind the stalled window
  app.Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  x.Pause(false);
  EXPECT_EQ(app.WaitExit(15s), 0) << app.Out() << app.Err();
  EXPECT_NE(app.Out().find("Acquisition stopped"), std::string::npos) << app.Out();
  EXPECT_TRUE(ReadWav(dir / "term.wav").Ok);
}

// The file of a recording that ended with `frames` frames in it: whole frames and nothing
// after them; a WAV's header counts exactly those, a CSV ends with a whole row.
void ExpectWholeFrames(const std::string& path, uint64_t frames) {
  const std::string file = ReadText(path);
  const uint64_t scans = frames * 1024;
  if (path.ends_with(".csv")) {
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), '\n');
    EXPECT_EQ(static_cast<uint64_t>(Count(file, "\n")), 1 + scans);
    const std::string last = file.substr(file.rfind('\n', file.size() - 2) + 1);
    EXPECT_EQ(Count(last, ","), 8) << last;
    EXPECT_EQ(last.substr(0, last.find(',')), std::to_string(scans - 1));
    return;
  }
  const long start = DataStart(file);
  ASSERT_GT(start, 0);
  uint32_t claimed = 0;
  std::memcpy(&claimed, file.data() + start - 4, sizeof claimed);
  EXPECT_EQ(claimed, file.size() - static_cast<uint64_t>(start)) << "the header counts what is there";
  EXPECT_EQ(claimed, scans * 8 * 4);
  uint32_t riff = 0;
  std::memcpy(&riff, file.data() + 4, sizeof riff);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(riff, file.size() - 8);
  const WavContents w = ReadWav(path);
  ASSERT_TRUE(w.Ok) << w.Error;
  EXPECT_EQ(static_cast<uint64_t>(w.Info.frames), scans);
}

struct EndCase {
  const char* name;  // the file's name, bytes as given
  long sizeLimit;    // RLIMIT_FSIZE of the program in bytes; 0 for none
  int signal;        // ends the program; 0: Stop, then the window is closed
};

class RecordingEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(RecordingEnds, TheRunGoesOnOrEndsCleanlyAndTheFileHoldsWholeFrames) {
  const EndCase& c = GetParam();
  XSession x;
  if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  TempDir dir;
  const std::string path = dir / c.name;
  std::vector<std::string> args{"--demo", "--record", path};
  std::string program = KESTRIX_AIN_EXE;
  if (c.sizeLimit > 0) {
    args.insert(args.begin(), {"--fsize=" + std::to_string(c.sizeLimit), "--", program});
    program = "/usr/bin/prlimit";
  }
  ChildProcess app(program,
                   {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=", "LANG=C", "LC_ALL=C",
                    "DISPLAY=" + x.Display()},
                   args);
  ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
  const uint32_t window = x.FindWindow("Kestrix Analog Input");
  ASSERT_NE(window, 0u);
  x.Click(window, 37, 583);  // Run
  ASSERT_TRUE(app.WaitForLine("Initialized 1 board(s)")) << app.Out();
  // 60 frames (2 MB of WAV) pass the limit, and the acquisition goes on; 30 to end a run.
  const int intervals = c.sizeLimit > 0 ? 2 : 1;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (Count(app.Out(), "Update Interval: ") < intervals && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Count(app.Out(), "Update Interval: "), intervals) << app.Out() << app.Err();
  if (c.signal != 0) {
    app.Signal(c.signal);
  } else {
    x.Click(window, 37, 607);  // Stop
  }
  const auto recorded = app.WaitForLineWhere(
      [&](const std::string& line) { return line.starts_with("Recorded ") && line.ends_with(" frames to " + path); });
  ASSERT_TRUE(recorded) << app.Out();
  if (c.sizeLimit > 0) {
    ASSERT_TRUE(app.WaitForLineWhere([](const std::string& line) { return line.starts_with("Recording lost "); }))
        << app.Out();
    ASSERT_TRUE(app.WaitForLine("Recording failed: writing " + path + " failed: File too large"))
        << app.Out();
  }
  ASSERT_TRUE(app.WaitForLine("Acquisition stopped")) << app.Out();
  if (c.signal == 0) x.Close(window);
  EXPECT_EQ(app.WaitExit(), 0) << app.Err();

  const uint64_t frames = std::stoull(recorded->substr(std::strlen("Recorded ")));
  EXPECT_GT(frames, 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectWholeFrames(path, frames));
  if (c.sizeLimit > 0) EXPECT_LE(ReadText(path).size(), static_cast<size_t>(c.sizeLimit));
}

INSTANTIATE_TEST_SUITE_P(
    LimitsAndSignals, RecordingEnds,
    ::testing::Values(EndCase{"limited.wav", 1 << 20, 0}, EndCase{"limited.csv", 1 << 20, 0},
                      // A hang-up ends like a window close; the name's bytes are not UTF-8.
                      EndCase{"caf\xe9 hangup.wav", 0, SIGHUP}));

// --verify goes on past what it cannot check: a folder, a FIFO and a device each fail alone,
// on one line and at once, the recording after them still verifies, and the exit status says
// that not every file did.
TEST(VerifyApp, WhatIsNoRegularFileFailsAloneAndTheRestAreChecked) {
  TempDir dir;
  {
    Recorder::Options o;
    o.Path = dir / "good.wav";
    Recorder r(o);
    RunShape shape;
    shape.ChannelCount = 2;
    shape.ScanRate = 1000;
    shape.ScansPerFrame = 4;
    r.BeginRun(shape);
    const double frame[8] = {0.5, -0.5, 1, -1, 2, -2, 3, -3};
    for (int f = 0; f < 3; ++f) r.Offer(TapFrame{.Volts = frame, .Scans = 4, .FirstScan = f * 4});
    r.EndRun("");
  }
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "f.wav").c_str(), 0600), 0);
  ChildProcess app(KESTRIX_AIN_EXE, {"LANG=C", "LC_ALL=C"},
                   {"--verify", dir / "sub", dir / "f.wav", "/dev/zero", dir / "good.wav"});
  ASSERT_EQ(app.WaitExit(60s), 1) << app.Out() << app.Err();
  EXPECT_EQ(app.Out(),
            "sub: not a regular file\n"
            "f.wav: not a regular file\n"
            "zero: not a regular file\n"
            "good.wav: complete, 3 frames, none lost, checksum matches\n");
  EXPECT_EQ(app.Err(), "");
}

}  // namespace
