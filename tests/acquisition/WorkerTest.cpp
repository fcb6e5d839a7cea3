// SPDX-License-Identifier: GPL-3.0-or-later
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include <QCoreApplication>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeDriver.h"
#include "TKestrixThread.h"
#include "Wait.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

namespace {

// A worker wired to the fake driver; its GUI-thread callbacks record what they were given.
// The test body is the GUI thread: waits run the event loop, which serves Synchronize.
struct WorkerFixture : ::testing::Test {
  FakeDriver driver;
  KxDriverApi api = driver.Api();
  AutoResetEvent event;
  std::atomic<int32_t> running{0};
  VoltsBufferPtr volts;
  std::vector<std::string> log;
  std::vector<size_t> framesPlottedAtLine;  // plotted frames when each log line came
  std::vector<double> plottedFirstValues;  // volts[0] of each plotted frame
  int simulatedBlocks = 0;
  std::vector<bool> runsEnded;
  std::vector<uint32_t> ticks;  // scripted GetTickCount values, in order
  std::atomic<size_t> tickIndex{0};
  std::unique_ptr<TKestrixThread> worker;
  FrameTaps taps;                       // none unless a test lists some
  std::vector<std::string> endReasons;  // what RunEnded was told, run by run

  void Start() {
    TKestrixThread::Wiring w;
    w.Api = &api;
    w.AcquireEvent = &event;
    w.Running = &running;
    w.VoltsBuffer = &volts;
    w.Log = [this](std::string_view line) {
      log.emplace_back(line);
      framesPlottedAtLine.push_back(plottedFirstValues.size());
    };
    w.PlotFrame = [this](const double* v, int32_t) { plottedFirstValues.push_back(v[0]); };
    w.PlotSimulated = [this] { ++simulatedBlocks; };
    w.RunEnded = [this](bool frameLoop, const std::string& endReason) {
      runsEnded.push_back(frameLoop);
      endReasons.push_back(endReason);
    };
    w.Taps = &taps;
    if (!ticks.empty()) {
      w.TickCount = [this] { return ticks.at(std::min(tickIndex++, ticks.size() - 1)); };
    }
    w.DriverWait = 50ms;
    w.SimulationPause = 1ms;
    worker = std::make_unique<TKestrixThread>(std::move(w));
    worker->Start();
  }

  // A board as InitBoard leaves it on the fake driver, then the wake-up of Run.
  void RunBoard(const std::function<void(TAinContext&)>& adjust = {}) {
    TAinContext& c = worker->AinContext;
    ASSERT_EQ(InitBoard(api, &c, volts, [](std::string_view) {}), 1);
    driver.ClearCalls();  // the tests look at the worker's calls
    if (adjust) adjust(c);
    running = 1;
    event.Set();
  }

  // The worker started and woken for a run on the board, which has started its input.
  void BeginRun() {
    Start();
    RunBoard();
    ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
  }

  int Stopped() const { return static_cast<int>(std::count(log.begin(), log.end(), "Acquisition stopped")); }
  bool WaitStopped(int n = 1) { return WaitUntil([&] { return Stopped() >= n; }); }
  bool WaitPlotted(size_t n) { return WaitUntil([&] { return plottedFirstValues.size() >= n; }); }
  void Stop() {
    worker->AinContext.StopRequested = 1;
    running = 0;
  }

  void TearDown() override {
    if (!worker) return;
    Stop();
    worker->Terminate();
    event.Set();
    worker->WaitForServing();
  }

  std::vector<int64_t> ArgsOf(const std::string& name, int nth = 0) const {
    int seen = 0;
    for (const auto& c : driver.Calls()) {
      if (c.name == name && seen++ == nth) return c.args;
    }
    return {};
  }
};

TEST_F(WorkerFixture, SetUpCallsInOrderWithTheDesignedValues) {
  ASSERT_NO_FATAL_FAILURE(BeginRun());
  driver.Fire(0x20);
  ASSERT_TRUE(WaitPlotted(1));
  Stop();
  ASSERT_TRUE(WaitStopped());
  EXPECT_THAT(driver.CallNames(),
              ElementsAre("KxBufferAlloc", "KxConfigureInput", "KxEventOpen", "KxArmEvents",
                          "KxStartInput", "KxGetEvents", "KxGetFrame", "KxConvertToVolts",
                          "KxArmEvents"));
  EXPECT_THAT(ArgsOf("KxBufferAlloc"), ElementsAre(22, 4, 1024, 8, 1, 1));
  EXPECT_THAT(ArgsOf("KxConfigureInput"),
              ElementsAre(22, 0x65E, 0, 0, 25, 959, 0x34120, 8, 0, 1, 2, 3, 4, 5, 6, 7));
  EXPECT_THAT(ArgsOf("KxArmEvents"), ElementsAre(22, 1, 0x34120));
  EXPECT_THAT(ArgsOf("KxGetFrame"), ElementsAre(22, 1024));
  EXPECT_THAT(ArgsOf("KxConvertToVolts"), ElementsAre(22, 0x65E, 1, 1, 8192));
  EXPECT_EQ(plottedFirstValues.front(), FakeDriver::VoltsAt(0));
  EXPECT_EQ(worker->AinContext.State, 3u);  // left running for Stop's release
  ASSERT_TRUE(WaitUntil([&] { return !runsEnded.empty(); }));
  EXPECT_THAT(runsEnded, ElementsAre(true));
  EXPECT_EQ(Stopped(), 1);
}

struct EventCase {
  const char* name;
  uint32_t events;
  bool runEnds;
  int frames;          // frames taken and drawn
  int64_t rearmed;     // bits re-armed after the wake-up, -1 for none
};

class FrameLoopEvents : public WorkerFixture, public ::testing::WithParamInterface<EventCase> {};

TEST_P(FrameLoopEvents, HandlesOneWakeUp) {
  const EventCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BeginRun());
  driver.Fire(c.events);
  ASSERT_TRUE(driver.WaitForCalls("KxGetEvents", 1));
  if (c.frames > 0) ASSERT_TRUE(WaitPlotted(1));
  if (c.runEnds) {
    ASSERT_TRUE(WaitStopped());
  } else {
    // Still serving: a following frame is taken.
    driver.Fire(0x20);
    ASSERT_TRUE(WaitPlotted(static_cast<size_t>(c.frames) + 1));
    Stop();
    ASSERT_TRUE(WaitStopped());
  }
  const int extra = c.runEnds ? 0 : 1;
  EXPECT_EQ(driver.CountOf("KxGetFrame"), c.frames + extra);
  EXPECT_EQ(static_cast<int>(plottedFirstValues.size()), c.frames + extra);
  EXPECT_EQ(driver.CountOf("KxArmEvents"), 1 + (c.rearmed >= 0 ? 1 : 0) + extra);
  if (c.rearmed >= 0) EXPECT_THAT(ArgsOf("KxArmEvents", 1), ElementsAre(22, 1, c.rearmed));
  EXPECT_EQ(Stopped(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Bits, FrameLoopEvents,
    ::testing::Values(EventCase{"FrameWithOverrunEnds", 0x20 | 0x4000, true, 0, -1},
                      EventCase{"FrameWithHaltEnds", 0x20 | 0x10000, true, 0, -1},
                      EventCase{"FaultEnds", 0x20000, true, 0, -1},
                      EventCase{"AuxAloneTakesNothing", 0x100, false, 0, -1},
                      EventCase{"FrameWithAuxRearmsBoth", 0x20 | 0x100, false, 1, 0x120},
                      EventCase{"NothingReported", 0, false, 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerFixture, WaitTimeOutsOnlyRetestStop) {
  ASSERT_NO_FATAL_FAILURE(BeginRun());
  driver.Fire(0x20);
  ASSERT_TRUE(WaitPlotted(1));  // the loop runs, and its next wait has no event to see
  // Stop comes with no event: only a wait that timed out sees it, and that wait called nothing
  // and logged nothing.
  Stop();
  ASSERT_TRUE(WaitStopped());
  EXPECT_EQ(driver.CountOf("KxGetEvents"), 1);
  EXPECT_EQ(driver.CountOf("KxGetFrame"), 1);
  EXPECT_THAT(log, ElementsAre("Acquisition stopped"));
}

TEST_F(WorkerFixture, StopBeforeTheFirstWaitLeavesTheAcquisitionStarted) {
  Start();
  RunBoard([](TAinContext& c) { c.StopRequested = 1; });  // before the loop begins
  ASSERT_TRUE(WaitStopped());
  EXPECT_EQ(driver.CountOf("KxStartInput"), 1);
  EXPECT_EQ(driver.CountOf("KxGetEvents"), 0);
  EXPECT_EQ(worker->AinContext.State, 3u);
}

TEST_F(WorkerFixture, ZeroScansConvertsNothingButCountsAndDrawsTheFrame) {
  driver.scanCount = 0;
  ASSERT_NO_FATAL_FAILURE(BeginRun());
  driver.Fire(0x20);
  ASSERT_TRUE(WaitPlotted(1));
  EXPECT_EQ(ArgsOf("KxConvertToVolts").back(), 0);
}

TEST_F(WorkerFixture, UpdateIntervalEveryThirtiethFrameAcrossATickWrap) {
  const uint32_t start = 0xFFFFFC00u;  // 1024 ms before the 32-bit count wraps
  ticks = {start, start + 894, start + 894 + 900, start + 894 + 900 + 1000};
  ASSERT_NO_FATAL_FAILURE(BeginRun());
  for (int frame = 1; frame <= 90; ++frame) {
    if (frame % 7 == 0) {
      driver.Fire(0x100);  // a wake-up without a frame is not counted
      ASSERT_TRUE(driver.WaitForCalls("KxGetEvents", frame - 1 + frame / 7));
    }
    driver.Fire(0x20);
    ASSERT_TRUE(WaitPlotted(static_cast<size_t>(frame)));
  }
  Stop();
  ASSERT_TRUE(WaitStopped());
  EXPECT_THAT(log, ElementsAre("Update Interval: 29.8ms", "Update Interval: 30ms",
                               "Update Interval: 33.3333333333333ms", "Acquisition stopped"));
  // Each line comes before its own frame's plot: after frame 29's, before frame 30's.
  EXPECT_THAT(framesPlottedAtLine, ElementsAre(29, 59, 89, 90));
}

// A paused source played again: its pause is no frame time. The measure starts again at the
// first frame after the resume and gives its line 30 frames later.
TEST_F(WorkerFixture, UpdateIntervalStartsAgainWhenThePausedSourcePlaysAgain) {
  ticks = {0, 894, 5000, 5900};  // the loop's start, frame 30, frame 41 (after the pause), frame 71
  ASSERT_NO_FATAL_FAILURE(BeginRun());
  auto frames = [&](int from, int to) {
    for (int frame = from; frame <= to; ++frame) {
      driver.Fire(0x20);
      ASSERT_TRUE(WaitPlotted(static_cast<size_t>(frame)));
    }
  };
  ASSERT_NO_FATAL_FAILURE(frames(1, 40));
  worker->RestartUpdateInterval();  // paused after frame 40, playing again
  ASSERT_NO_FATAL_FAILURE(frames(41, 71));
  Stop();
  ASSERT_TRUE(WaitStopped());
  EXPECT_THAT(log, ElementsAre("Update Interval: 29.8ms", "Update Interval: 30ms", "Acquisition stopped"));
  EXPECT_THAT(framesPlottedAtLine, ElementsAre(29, 70, 71));
}

struct FailCase {
  const char* call;
  int nth;  // which call of that name fails
  uint32_t state;
  const char* line;  // the line before "Acquisition stopped"
};

class FrameLoopFailures : public WorkerFixture, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FrameLoopFailures, EndTheRunAtTheirStateSayingWhich) {
  const FailCase& c = GetParam();
  driver.FailOn(c.call, c.nth);
  Start();
  RunBoard();
  if (c.state == 3) {
    ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
    driver.Fire(0x20);
  }
  ASSERT_TRUE(WaitStopped());
  EXPECT_EQ(worker->AinContext.State, c.state);
  EXPECT_THAT(log, ElementsAre(c.line, "Acquisition stopped"));
  EXPECT_TRUE(plottedFirstValues.empty());
  EXPECT_EQ(driver.CallNames().back(), c.call);  // nothing after the failing call
}

INSTANTIATE_TEST_SUITE_P(
    EachCall, FrameLoopFailures,
    // The fake fails with LastError -4; KxEventOpen and KxConvertToVolts have none and are
    // named with their result.
    ::testing::Values(
        FailCase{"KxBufferAlloc", 1, 1, "Acquisition not started: KxBufferAlloc failed with -4"},
        FailCase{"KxConfigureInput", 1, 1, "Acquisition not started: KxConfigureInput failed with -4"},
        FailCase{"KxEventOpen", 1, 2, "Acquisition not started: KxEventOpen failed with 0"},
        FailCase{"KxArmEvents", 1, 2, "Acquisition not started: KxArmEvents failed with -4"},
        FailCase{"KxStartInput", 1, 2, "Acquisition not started: KxStartInput failed with -4"},
        FailCase{"KxGetEvents", 1, 3, "Acquisition ended: KxGetEvents failed with -4"},
        FailCase{"KxGetFrame", 1, 3, "Acquisition ended: KxGetFrame failed with -4"},
        FailCase{"KxConvertToVolts", 1, 3, "Acquisition ended: KxConvertToVolts failed with 0"},
        FailCase{"KxArmEvents", 2, 3, "Acquisition ended: KxArmEvents failed with -4"}));

TEST_F(WorkerFixture, BoardThatInitBoardDidNotPrepareRunsNoFrameLoop) {
  Start();
  worker->AinContext.AdapterCount = 1;  // e.g. KxAdapterOpen failed after the driver opened
  worker->AinContext.BoardReady = false;
  running = 1;
  event.Set();
  ASSERT_TRUE(WaitStopped());
  EXPECT_TRUE(driver.CallNames().empty());
  EXPECT_EQ(simulatedBlocks, 0);
}

TEST_F(WorkerFixture, RateWithoutADividerNeverStartsTheAcquisition) {
  Start();
  RunBoard([](TAinContext& c) { c.AdapterRate = 0.0; });
  ASSERT_TRUE(WaitStopped());
  EXPECT_TRUE(driver.CallNames().empty());
}

TEST(WorkerWiring, ProductionWaitsAreTheDesignedOnes) {
  const TKestrixThread::Wiring w;  // what the window gives the worker: the tests shorten both
  EXPECT_EQ(w.SimulationPause, 30ms);
  EXPECT_EQ(w.DriverWait, 1000ms);
}

TEST(ClockDivider, TruncatesThenSubtractsOne) {
  struct Case {
    double rate;
    bool ok;
    int32_t divider;
  } cases[] = {{34375.0, true, 959},  {1250000.0, true, 25}, {33000000.0, true, 0},
               {0.0, false, 0},        {-5.0, false, 0},      {NAN, false, 0},
               {40000000.0, false, 0}, {0.001, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    int32_t d = -7;
    EXPECT_EQ(ClockDivider(c.rate, d), c.ok);
    if (c.ok) EXPECT_EQ(d, c.divider);
  }
}

TEST_F(WorkerFixture, SimulationDrawsUntilStopThenLogsOnce) {
  Start();
  running = 1;
  event.Set();
  ASSERT_TRUE(WaitUntil([&] { return simulatedBlocks >= 3; }));
  running = 0;
  ASSERT_TRUE(WaitUntil([&] { return !runsEnded.empty(); }));
  EXPECT_THAT(log, ElementsAre("Acquisition stopped"));
  EXPECT_THAT(runsEnded, ElementsAre(false));
  EXPECT_TRUE(driver.CallNames().empty());
}

TEST_F(WorkerFixture, WakeUpWithRunningClearDrawsNothing) {
  Start();
  event.Set();
  ASSERT_TRUE(WaitStopped());
  EXPECT_EQ(simulatedBlocks, 0);
}

TEST_F(WorkerFixture, TwoQuickSignalsGiveOneMoreRun) {
  // Wired here so that both signals come while the worker is held mid-run (drawing its first
  // block on this thread), and the second run's end (the worker held again) can look whether a
  // wake-up is still owed: then a third run would follow.
  TKestrixThread::Wiring w;
  w.Api = &api;
  w.AcquireEvent = &event;
  w.Running = &running;
  w.VoltsBuffer = &volts;
  w.Log = [this](std::string_view line) { log.emplace_back(line); };
  w.PlotSimulated = [this] {
    if (++simulatedBlocks != 1) return;
    running = 0;
    event.Set();
    event.Set();
  };
  auto owedAfterSecondRun = std::make_shared<std::optional<bool>>();  // outlives the body
  w.RunEnded = [this, owedAfterSecondRun](bool frameLoop, const std::string&) {
    runsEnded.push_back(frameLoop);
    if (runsEnded.size() == 2) *owedAfterSecondRun = event.WaitFor(0ms);
  };
  w.SimulationPause = 1ms;
  worker = std::make_unique<TKestrixThread>(std::move(w));
  worker->Start();
  running = 1;
  event.Set();
  ASSERT_TRUE(WaitUntil([&] { return owedAfterSecondRun->has_value(); }));
  EXPECT_FALSE(**owedAfterSecondRun) << "the two signals owed a third run";
  EXPECT_THAT(log, ElementsAre("Acquisition stopped", "Acquisition stopped"));
  EXPECT_EQ(simulatedBlocks, 1);
}

TEST_F(WorkerFixture, ShowStatusWithEmptyStatusAppendsNothing) {
  Start();
  worker->ShowStatus();
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(worker->Status.empty());
}

TEST_F(WorkerFixture, ExceptionInADrawingCallEndsTheWorker) {
  TKestrixThread::Wiring w;
  w.Api = &api;
  w.AcquireEvent = &event;
  w.Running = &running;
  w.VoltsBuffer = &volts;
  w.PlotSimulated = [] { throw std::runtime_error("chart gone"); };
  w.SimulationPause = 1ms;
  worker = std::make_unique<TKestrixThread>(std::move(w));
  bool finishedReported = false;
  worker->Start([&] { finishedReported = true; });
  running = 1;
  event.Set();
  ASSERT_TRUE(WaitUntil([&] { return finishedReported; }));
  ASSERT_TRUE(worker->Finished());
  try {
    std::rethrow_exception(worker->FatalException());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chart gone");
  }
}

// Each run ends by itself in a different way; one line says which, just before the designed one.
TEST_F(WorkerFixture, RunThatEndsByItselfSaysWhyBeforeAcquisitionStopped) {
  struct Case {
    uint32_t events;
    int32_t scanCount;  // what KxGetFrame reports; -1: as asked
    const char* line;
  } cases[] = {
      {0x4000, -1, "Acquisition ended: board overrun, frames were lost"},
      {0x20 | 0x10000, -1, "Acquisition ended: board halted"},
      {0x20000, -1, "Acquisition ended: board fault"},
      {0x20000 | 0x10000 | 0x4000, -1, "Acquisition ended: board overrun, frames were lost"},
      {0x20, 1025, "Acquisition ended: frame of 1025 scans exceeds 1024"},
      {0x20, -2, "Acquisition ended: frame of -2 scans is negative"},
  };
  Start();
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ++run;
    driver.scanCount = c.scanCount;
    RunBoard();  // counts the worker's calls afresh
    ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
    driver.Fire(c.events);
    // The run's end report too, so the worker is back waiting before the next Run.
    ASSERT_TRUE(WaitUntil([&] { return runsEnded.size() == static_cast<size_t>(run); }));
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], c.line);
    EXPECT_EQ(driver.CountOf("KxConvertToVolts"), 0);  // nothing converted past the buffer
  }
  EXPECT_TRUE(plottedFirstValues.empty());
}

// Something that takes the frames cannot begin (no thread, no memory): the run does not start,
// its end names why for the log and for the taps already begun, and the worker lives on to
// run again.
// A tap that counts what it is given, and cannot begin its first run when told so.
struct ProbeTap : FrameTap {
  explicit ProbeTap(std::string l) : label(std::move(l)) {}
  std::string label;
  bool failFirst = false;
  int begun = 0;
  int offered = 0;  // frames of the open run
  std::vector<std::string> ends;  // the reasons EndRun was given for runs begun
  bool open = false;
  const char* Name() const override { return "recording"; }
  void BeginRun(const RunShape&) override {
    if (++begun == 1 && failFirst) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    open = true;
    offered = 0;
  }
  void Offer(const TapFrame&) override { ++offered; }
  std::vector<std::string> EndRun(const std::string& reason) override {
    if (!open) return {};
    open = false;
    ends.push_back(reason);
    return {label + " ended after " + std::to_string(offered) + " frames"};
  }
  void AddTo(RunStatus&) const override {}
};

TEST_F(WorkerFixture, TapThatCannotBeginEndsTheRunAsNotStarted) {
  ProbeTap first("first");      // begins, then hears why the run did not start
  ProbeTap failing("failing");  // cannot begin the first run
  failing.failFirst = true;
  taps.Set({&first, &failing});
  Start();
  RunBoard();
  ASSERT_TRUE(WaitUntil([&] { return runsEnded.size() == 1; }));
  const std::string why = "Acquisition not started: recording: no thread: " + std::generic_category().message(EAGAIN);
  EXPECT_THAT(log, ElementsAre(why, "first ended after 0 frames", "Acquisition stopped"));
  EXPECT_THAT(endReasons, ElementsAre(why));
  EXPECT_THAT(first.ends, ElementsAre(why));
  EXPECT_EQ(driver.CountOf("KxGetEvents"), 0);
  EXPECT_FALSE(worker->Finished());

  RunBoard();
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
  driver.Fire(0x20);
  ASSERT_TRUE(WaitPlotted(1));
  Stop();
  ASSERT_TRUE(WaitUntil([&] { return runsEnded.size() == 2; }));
  EXPECT_THAT(endReasons, ElementsAre(why, ""));
  // The second run: both taps took its one frame and ended, the one listed last first.
  // The fake board's first frame rises through the default levels; each limit says so last.
  EXPECT_THAT(log, ElementsAre(why, "first ended after 0 frames", "Acquisition stopped", "failing ended after 1 frames",
                               "first ended after 1 frames", "Limit 1 at 2.50 V: 1 rising, 0 falling",
                               "Limit 2 at 2.50 V: 1 rising, 0 falling", "Limit 3 at 2.50 V: 1 rising, 0 falling",
                               "Acquisition stopped"));
  EXPECT_THAT(failing.ends, ElementsAre(""));
}

// A GUI thread that serves nothing for a while (this test body, not running the event loop)
// holds up neither the board nor the lines: the worker takes every frame meanwhile, the charts
// then draw the newest, and the run's end says how many they skipped.
TEST_F(WorkerFixture, BusyWindowSkipsFramesButTheBoardIsNeverHeldUp) {
  ASSERT_NO_FATAL_FAILURE(BeginRun());
  constexpr int kBusyFrames = 45;
  for (int frame = 1; frame <= kBusyFrames; ++frame) {
    driver.Fire(0x20);
    ASSERT_TRUE(driver.WaitForCalls("KxArmEvents", 1 + frame)) << "frame " << frame << " waited for the window";
  }
  // Still serving nothing: the last frame is counted just after its re-arm.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (worker->Counters().Frames < kBusyFrames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(worker->Counters().Frames, static_cast<uint64_t>(kBusyFrames));
  EXPECT_TRUE(plottedFirstValues.empty());
  EXPECT_TRUE(log.empty());
  ASSERT_TRUE(WaitPlotted(1));  // the window is free again: the newest frame is drawn
  driver.Fire(0x20);
  ASSERT_TRUE(WaitPlotted(2));  // and the next one as it comes
  Stop();
  ASSERT_TRUE(WaitStopped());
  EXPECT_EQ(plottedFirstValues.size(), 2u);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].rfind("Update Interval: ", 0), 0u);
  EXPECT_EQ(log[1], "Charts skipped 44 of 46 frames while the window was busy");
  EXPECT_EQ(log[2], "Acquisition stopped");
  EXPECT_EQ(worker->Counters().ChartsSkipped, 44u);
}

TEST(ChartsSkippedLine, OnlyWhenFramesWereSkippedWithoutGrouping) {
  EXPECT_EQ(ChartsSkippedLine(0, 1000), "");
  EXPECT_EQ(ChartsSkippedLine(1234, 56789), "Charts skipped 1234 of 56789 frames while the window was busy");
}

TEST_F(WorkerFixture, RunEndedByStopAddsNoLine) {
  ASSERT_NO_FATAL_FAILURE(BeginRun());
  driver.Fire(0x20);
  ASSERT_TRUE(WaitPlotted(1));
  Stop();
  ASSERT_TRUE(WaitStopped());
  EXPECT_THAT(log, ElementsAre("Acquisition stopped"));
}

}  // namespace
