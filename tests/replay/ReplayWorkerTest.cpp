// SPDX-License-Identifier: GPL-3.0-or-later
// The frame loop on the replay library (dlopen), with a tap that holds its queue full: the
// replay waits for the tap and the tap for the loop, so every frame of the file reaches the
// tap at any speed, and Stop still ends the run while the tap holds; a long file's frame
// numbers reach the taps whole.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "DriverLoader.h"
#include "HoldingTap.h"
#include "LongRecording.h"
#include "RecordingFiles.h"
#include "ReplayApi.h"
#include "TKestrixThread.h"
#include "Wait.h"

using namespace std::chrono_literals;

namespace {

constexpr int kFrames = 12;

std::string MakeFile(const TempDir& dir) {
  const std::string path = dir / "take.wav";
  SF_INFO info{};
  info.channels = 2;
  info.samplerate = 34375;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  const std::vector<float> v(static_cast<size_t>(kFrames) * 1024 * 2, 0.5f);
  sf_writef_float(f, v.data(), static_cast<sf_count_t>(kFrames) * 1024);
  sf_close(f);
  return path;
}

struct ReplayWorker : ::testing::Test {
  TempDir dir;
  DriverLoader loader{KX_REPLAY_LIBRARY};
  KxDriverApi api = loader.Api();
  std::optional<KxReplayApi> replay = BindReplayApi(loader);
  AutoResetEvent event;
  std::atomic<int32_t> running{0};
  VoltsBufferPtr volts;
  std::vector<std::string> log;
  HoldingTap tap;
  FrameTaps taps;
  std::unique_ptr<TKestrixThread> worker;

  void SetUp() override {
    ASSERT_TRUE(loader.Loaded() && replay);
    taps.Set({&tap});
    taps.SetReplayed("take.wav");
    TKestrixThread::Wiring w;
    w.Api = &api;
    w.AcquireEvent = &event;
    w.Running = &running;
    w.VoltsBuffer = &volts;
    w.Log = [this](std::string_view line) { log.emplace_back(line); };
    w.Taps = &taps;
    w.DriverWait = 50ms;
    w.SourceFrame = [this](uint32_t frameInfo) {
      uint64_t frame = 0;
      replay->KxReplayGetFrameTaken(&frame);
      return static_cast<uint32_t>(frame) == frameInfo ? frame : frameInfo;
    };
    worker = std::make_unique<TKestrixThread>(std::move(w));
    worker->Start();
  }
  // The file replayed and the board prepared for it, as Run does.
  void Open(const std::string& path, int32_t scansPerFrame = 1024) {
    KxReplayInfo info{};
    char why[256] = {};
    ASSERT_EQ(replay->KxReplayOpen(path.c_str(), &info, why, sizeof why), 1u) << why;
    const SourceShape shape{2, scansPerFrame, 34375.0};
    ASSERT_EQ(InitBoard(api, &worker->AinContext, volts, [](std::string_view) {}, &shape), 1);
  }
  void TearDown() override {
    if (!worker) return;
    worker->AinContext.StopRequested = 1;
    running = 0;
    worker->Terminate();
    event.Set();
    worker->WaitForServing();
    CloseBoard(api, &worker->AinContext, volts);
  }
  void Run() {
    running = 1;
    event.Set();
  }
  bool Stopped() {
    return WaitUntil([&] { return std::count(log.begin(), log.end(), "Acquisition stopped") == 1; }, 10s);
  }
};

class ReplayWorkerSpeeds : public ReplayWorker, public ::testing::WithParamInterface<double> {};

// The tap holds long enough for the ring and the file's whole length at 16x to pass; before, the
// clock overran (16x) or the tap dropped what it had no room for (as fast as possible).
TEST_P(ReplayWorkerSpeeds, EveryFrameReachesATapThatHoldsItsQueue) {
  ASSERT_NO_FATAL_FAILURE(Open(MakeFile(dir)));
  replay->KxReplaySetSpeed(GetParam());
  Run();
  WaitUntil([] { return false; }, 500ms);  // serving the window's calls meanwhile
  tap.Release();
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(log.front(), "Acquisition ended: board halted");
  EXPECT_NE(std::find(log.begin(), log.end(), "held tap took " + std::to_string(kFrames) + " frames, dropped 0"),
            log.end());
  EXPECT_EQ(worker->Counters().Frames, static_cast<uint64_t>(kFrames));
}

INSTANTIATE_TEST_SUITE_P(Speeds, ReplayWorkerSpeeds, ::testing::Values(16.0, 0.0),
                         [](const auto& info) { return info.param == 0 ? std::string("max") : std::string("x16"); });

TEST_F(ReplayWorker, StopEndsTheRunWhileTheTapHoldsItsQueue) {
  ASSERT_NO_FATAL_FAILURE(Open(MakeFile(dir)));
  replay->KxReplaySetSpeed(0);
  Run();
  // The frame loop waits in the tap once its two slots are full.
  ASSERT_TRUE(WaitUntil([&] { return worker->Counters().Frames >= 3; }));
  worker->AinContext.StopRequested = 1;
  running = 0;
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(log.front(), "held tap took 2 frames, dropped 1");
}

// A tap that keeps the marks it is given.
struct MarksTap : FrameTap {
  std::vector<FrameEvent> marks;
  const char* Name() const override { return "marks"; }
  void BeginRun(const RunShape&) override {}
  void Offer(const TapFrame& f) override {
    for (const FrameEvent& e : f.Events)
      if (e.Source == EventSource::Mark) marks.push_back(e);
  }
  std::vector<std::string> EndRun(const std::string&) override { return {}; }
  void AddTo(RunStatus&) const override {}
};

// Past 2^32 frames the file's recorded mark comes again at its own scan: the frame loop hands
// the taps each frame's whole number, not FrameInfo's 32 bits.
TEST_F(ReplayWorker, ALongFilesMarkPast32BitsComesAgainAtItsScan) {
  constexpr uint64_t kAt = 4294967300;  // 2^32 + 4: FrameInfo says 4
  const std::string path = dir / "long.wav";
  ASSERT_TRUE(MakeLongRecording(path, kAt + 8, kAt, {0xC0, 0x40}));
  MarksTap marks;
  taps.Set({&marks});
  taps.SetReplayed("long.wav", {{4, "near"}, {static_cast<int64_t>(kAt), "far"}});
  ASSERT_NO_FATAL_FAILURE(Open(path, 1));
  replay->KxReplaySetSpeed(0);
  replay->KxReplaySeek(kAt - 2);
  Run();
  ASSERT_TRUE(Stopped());
  ASSERT_EQ(marks.marks.size(), 1u);
  EXPECT_EQ(marks.marks[0].Label, "far");
  EXPECT_EQ(marks.marks[0].Scan, static_cast<int64_t>(kAt));
  EXPECT_EQ(marks.marks[0].Value, 0.5);
}

}  // namespace
