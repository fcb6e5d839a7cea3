// SPDX-License-Identifier: GPL-3.0-or-later
// The taps' list as the frame loop drives it: a replay's frames wait for room in a full tap
// (until Stop) where a board's are dropped at once, and a script's mark that was taken always
// reaches its frame, however many limit events the frame holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Within.h"
#include "FrameTaps.h"
#include "HoldingTap.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

void Shape(TAinContext& ctx, int32_t scansPerFrame) {
  ctx.ChannelCount = 1;
  ctx.ScanRate = 34375;
  ctx.ScansPerFrame = scansPerFrame;
}

struct RoomCase {
  const char* name;
  bool replay;
  bool stop;      // Stop while the producer waits, rather than the tap taking its frames
  bool waits;     // the third frame holds the producer up
  uint64_t taken;
  uint64_t dropped;
};

class TapRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(TapRoom, AReplayWaitsForRoomUntilStopABoardDropsAtOnce) {
  const RoomCase& c = GetParam();
  HoldingTap tap;  // two slots
  FrameTaps taps;
  taps.Set({&tap});
  if (c.replay) taps.SetReplayed("take.wav");
  TAinContext ctx;
  Shape(ctx, 4);
  taps.BeginRun(ctx);
  const std::vector<double> volts(4, 0.0);
  std::atomic<int> offered{0};
  std::thread producer([&] {
    for (int i = 0; i < 4; ++i) {
      taps.Offer(volts.data(), 4);
      offered.fetch_add(1);
    }
  });
  // Two fit; whether the third waits shows only over time, so give it some.
  ASSERT_TRUE(Within([&] { return offered.load() >= 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(offered.load() < 4, c.waits);
  if (c.stop) {
    ctx.StopRequested.store(1);
  } else {
    tap.Release();
  }
  const bool done = Within([&] { return offered.load() == 4; });
  if (!done) tap.Release();  // let the producer go, so the failure is reported, not a hang
  producer.join();
  EXPECT_TRUE(done);
  EXPECT_THAT(taps.EndRun(""), ElementsAre("held tap took " + std::to_string(c.taken) + " frames, dropped " +
                                           std::to_string(c.dropped)));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TapRoom,
    ::testing::Values(RoomCase{"board", false, false, false, 2, 2},
                      RoomCase{"replay", true, false, true, 4, 0},
                      RoomCase{"replay_stopped", true, true, true, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A tap that keeps every frame's events.
struct EventsTap : FrameTap {
  std::vector<std::vector<FrameEvent>> frames;
  const char* Name() const override { return "events"; }
  void BeginRun(const RunShape&) override { frames.clear(); }
  void Offer(const TapFrame& f) override { frames.emplace_back(f.Events.begin(), f.Events.end()); }
  std::vector<std::string> EndRun(const std::string&) override { return {}; }
  void AddTo(RunStatus&) const override {}
};

// A signal that crosses all three levels at every scan fills the frame's room for limit events;
// the marks taken before it still all reach it, and only the crossings are counted as dropped.
TEST(FrameTapsMarks, EveryMarkTakenReachesItsFrameBesideAFullLoadOfLimitEvents) {
  EventsTap tap;
  FrameTaps taps;
  taps.Set({&tap});
  for (int i = 0; i < LimitDetector::kLevels; ++i) taps.SetLevel(i, 0.0);
  taps.SetHysteresis(0.0);
  TAinContext ctx;
  Shape(ctx, 1024);
  taps.BeginRun(ctx);
  std::string why;
  for (int i = 0; i < kMaxFrameMarks; ++i) ASSERT_TRUE(taps.Mark("m" + std::to_string(i), why)) << i << why;
  EXPECT_FALSE(taps.Mark("one too many", why));
  EXPECT_EQ(why, "too many marks are waiting for the next frame");
  std::vector<double> chatter(1024);
  for (size_t i = 0; i < chatter.size(); ++i) chatter[i] = i % 2 == 0 ? -1.0 : 1.0;
  taps.Offer(chatter.data(), 1024);
  ASSERT_EQ(tap.frames.size(), 1u);
  std::vector<std::string> labels;
  size_t limitEvents = 0;
  for (const FrameEvent& e : tap.frames[0]) {
    if (e.Source == EventSource::Mark) {
      labels.push_back(e.Label);
      EXPECT_EQ(e.Scan, 1023);
    } else {
      ++limitEvents;
    }
  }
  ASSERT_EQ(labels.size(), static_cast<size_t>(kMaxFrameMarks));
  EXPECT_EQ(labels.front(), "m0");
  EXPECT_EQ(labels.back(), "m" + std::to_string(kMaxFrameMarks - 1));
  EXPECT_EQ(limitEvents, static_cast<size_t>(kMaxLimitEvents));
  // Room again once the frame took them.
  EXPECT_TRUE(taps.Mark("next", why)) << why;
  const std::vector<std::string> lines = taps.EndRun("");
  EXPECT_THAT(lines, Contains("Events dropped " + std::to_string(3 * 1023 - kMaxLimitEvents)));
}

// A tap that keeps where each frame begins in the run, when it was taken and the run's pace.
struct ScansTap : FrameTap {
  std::vector<int64_t> firstScans;
  std::vector<int64_t> times;
  std::vector<double> rates;
  const char* Name() const override { return "scans"; }
  void BeginRun(const RunShape&) override {
    firstScans.clear();
    times.clear();
    rates.clear();
  }
  void Offer(const TapFrame& f) override {
    firstScans.push_back(f.FirstScan);
    times.push_back(f.TimeNs);
    rates.push_back(f.EffectiveRate);
  }
  std::vector<std::string> EndRun(const std::string&) override { return {}; }
  void AddTo(RunStatus&) const override {}
};

// The list numbers the run's scans once, for every tap alike: short frames count what they
// hold, and each run counts from 0 again.
TEST(FrameTapsScans, EachFrameCarriesItsFirstScanCountedOverTheRun) {
  ScansTap first, second;
  FrameTaps taps;
  taps.Set({&first, &second});
  TAinContext ctx;
  Shape(ctx, 4);
  const std::vector<double> volts(4, 0.0);
  for (int run = 0; run < 2; ++run) {
    taps.BeginRun(ctx);
    for (int32_t scans : {4, 2, 4, 3}) taps.Offer(volts.data(), scans);
    EXPECT_THAT(first.firstScans, ElementsAre(0, 4, 6, 10));
    EXPECT_EQ(second.firstScans, first.firstScans);
    // The pace, worked out once: from the first frame to each later one, as status shows it.
    EXPECT_TRUE(std::isnan(first.rates[0]));
    for (size_t f = 1; f < first.rates.size(); ++f) {
      if (first.times[f] > first.times[0])
        EXPECT_EQ(first.rates[f], static_cast<double>(first.firstScans[f]) * 1e9 /
                                      static_cast<double>(first.times[f] - first.times[0]));
    }
    EXPECT_EQ(std::bit_cast<uint64_t>(second.rates.back()), std::bit_cast<uint64_t>(first.rates.back()));
    RunStatus status;
    taps.AddTo(status);
    if (first.rates.back() > 0) EXPECT_EQ(status.EffectiveRate, first.rates.back());
    taps.EndRun("");
  }
}

// A viewer on screen: told of every run, offered frames (with their events) only while it
// watches, also when no tap records or streams; it adds no end line, and a run it watches
// takes marks.
struct Viewer : FrameViewer {
  bool watching = false;
  int runs = 0, ends = 0;
  std::vector<int64_t> firstScans;
  size_t events = 0;
  bool Watching() const override { return watching; }
  void BeginRun(const RunShape&) override { ++runs; }
  void Offer(const TapFrame& f) override {
    firstScans.push_back(f.FirstScan);
    events += f.Events.size();
  }
  void EndRun() override { ++ends; }
};

TEST(FrameTapsViewer, SeesFramesOnlyWhileWatchingAndChangesNoLine) {
  Viewer viewer;
  FrameTaps taps;
  taps.AddViewer(&viewer);
  for (int i = 0; i < LimitDetector::kLevels; ++i) taps.SetLevel(i, 0.0);
  TAinContext ctx;
  Shape(ctx, 4);
  const std::vector<double> crossing{-1, 1, -1, 1};
  taps.BeginRun(ctx);
  std::string why;
  EXPECT_FALSE(taps.Mark("unseen", why));
  EXPECT_EQ(why, "the run is neither recorded nor streamed: a mark has nowhere to go");
  taps.Offer(crossing.data(), 4);
  viewer.watching = true;  // the Scope opens in the middle of the run
  EXPECT_TRUE(taps.Mark("seen", why)) << why;
  taps.Offer(crossing.data(), 4);
  taps.Offer(crossing.data(), 4);
  EXPECT_EQ(viewer.runs, 1);
  EXPECT_THAT(viewer.firstScans, ElementsAre(4, 8));  // numbered as if every frame had been offered
  EXPECT_GT(viewer.events, 1u);
  EXPECT_THAT(taps.EndRun(""), ElementsAre());  // no "Limit ..." line: nothing records the run
  EXPECT_EQ(viewer.ends, 1);
  RunStatus status;
  taps.AddTo(status);
  EXPECT_FALSE(status.Events.has_value());
}

}  // namespace
