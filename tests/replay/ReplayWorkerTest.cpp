// The frame loop on the replay library (dlopen), with a tap that holds its queue full: the
// replay waits for the tap and the tap for the loop, so every frame of the file reaches the
// tap at any speed, and Stop still ends the run while the tap holds.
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
    KxReplayInfo info{};
    char why[256] = {};
    ASSERT_EQ(replay->KxReplayOpen(MakeFile(dir).c_str(), &info, why, sizeof why), 1u) << why;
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
    worker = std::make_unique<TKestrixThread>(std::move(w));
    worker->Start();
    const SourceShape shape{2, 1024, 34375.0};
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
  replay->KxReplaySetSpeed(0);
  Run();
  // The frame loop waits in the tap once its two slots are full.
  ASSERT_TRUE(WaitUntil([&] { return worker->Counters().Frames >= 3; }));
  worker->AinContext.StopRequested = 1;
  running = 0;
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(log.front(), "held tap took 2 frames, dropped 1");
}

}  // namespace
