// SPDX-License-Identifier: GPL-3.0-or-later
// The session with no window at all (Qt Core only): Run and Stop on a board, what each run's
// start and end come to as values, and the log as its listeners hear it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FakeDriver.h"
#include "ScopeFeed.h"
#include "Session.h"
#include "TKestrixThread.h"
#include "Wait.h"

namespace {

struct SessionFixture : ::testing::Test {
  FakeDriver driver;
  KxDriverApi api = driver.Api();
  Session session{api, 0};
  std::vector<std::string> log;
  std::vector<RunEnd> ends;
  int decided = 0;

  SessionFixture() {
    QObject::connect(&session, &Session::LineLogged, [this](const std::string& line) { log.push_back(line); });
    QObject::connect(&session, &Session::WorkerRunEnded, [this](const RunEnd& end) { ends.push_back(end); });
    QObject::connect(&session, &Session::RunStartDecided, [this] { ++decided; });
    session.Start();
  }
  bool Logged(const std::string& line) {
    return WaitUntil([&] { return std::count(log.begin(), log.end(), line) > 0; });
  }
};

TEST_F(SessionFixture, ARunOnABoardStartsAndStopsWithItsOutcomesAsValues) {
  EXPECT_EQ(log.at(0).rfind("TCP Server started on port: ", 0), 0u);
  EXPECT_TRUE(session.CanRun());
  session.Run();
  EXPECT_EQ(session.State(), RunState::FrameLoop);
  EXPECT_FALSE(session.CanRun());
  EXPECT_TRUE(session.CanStop());
  EXPECT_EQ(session.LastRunSource(), RunSource::Board);
  ASSERT_TRUE(WaitUntil([&] { return session.LastRunStart() == RunStart::Started; }));
  EXPECT_EQ(decided, 1);
  driver.Fire(KX_EVENT_FRAME_READY);
  ASSERT_TRUE(WaitUntil([&] { return session.Snapshot().Frames == 1; }));
  EXPECT_TRUE(session.RunInProgress());
  session.Stop();
  EXPECT_EQ(session.State(), RunState::FrameLoopStopping);
  EXPECT_FALSE(session.CanRun());  // until the loop has ended and the board is released
  EXPECT_FALSE(session.CanStop());
  ASSERT_TRUE(WaitUntil([&] { return session.State() == RunState::Idle; }));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].How, RunEnd::Kind::Stopped);
  EXPECT_EQ(driver.CountOf("KxDriverClose"), 1);
  EXPECT_EQ(session.VoltsBuffer, nullptr);
  EXPECT_FALSE(session.RunInProgress());
  EXPECT_EQ(log.back(), "Acquisition stopped");
}

// A run that cannot begin or that ends by itself: its start fails with the line that says why,
// its end is a failure with that line, and the board stays as it is until Stop releases it.
TEST_F(SessionFixture, ARunThatFailsSaysWhyAsAValueAndWaitsForStop) {
  struct Case {
    const char* failing;  // a call made to fail, or "" for a board fault mid-run
    bool started;
    std::string line;
  };
  const Case cases[] = {
      {"KxBufferAlloc", false, "Acquisition not started: KxBufferAlloc failed with -4"},
      {"", true, "Acquisition ended: board fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ends.clear();
    if (*c.failing) driver.FailOn(c.failing);
    session.Run();
    ASSERT_TRUE(WaitUntil([&] { return session.LastRunStart() != RunStart::Pending; }));
    if (c.started) {
      EXPECT_EQ(session.LastRunStart(), RunStart::Started);
      driver.Fire(KX_EVENT_FAULT);
    } else {
      EXPECT_EQ(session.LastRunStart(), RunStart::Failed);
      EXPECT_EQ(session.RunStartFailure(), c.line);
    }
    ASSERT_TRUE(WaitUntil([&] { return ends.size() == 1; }));
    EXPECT_EQ(ends[0].How, RunEnd::Kind::Failed);
    EXPECT_EQ(ends[0].Line, c.line);
    EXPECT_EQ(session.State(), RunState::Ended);
    EXPECT_TRUE(session.CanStop());
    const int closes = driver.CountOf("KxDriverClose");
    session.Stop();
    EXPECT_EQ(session.State(), RunState::Idle);
    EXPECT_EQ(driver.CountOf("KxDriverClose"), closes + 1);
  }
}

// Without an adapter the run is the simulation: it starts at once, and Stop ends it with Run
// offered again before the worker has even reported the wake-up's end.
TEST_F(SessionFixture, TheSimulationStartsAtOnceAndStopsAsStopped) {
  driver.FailOn("KxDriverOpen");
  driver.adapterCount = 0;
  int steps = 0;
  QObject::connect(&session, &Session::SimulationStep, [&] { ++steps; });
  session.Run();
  EXPECT_EQ(session.LastRunStart(), RunStart::Started);
  EXPECT_EQ(session.LastRunSource(), RunSource::Simulation);
  ASSERT_TRUE(WaitUntil([&] { return steps >= 2; }));
  std::string why;
  EXPECT_FALSE(session.Mark("m", why));
  EXPECT_EQ(why, "the simulation is neither recorded nor streamed: a mark has nowhere to go");
  session.Stop();
  EXPECT_TRUE(session.CanRun());
  ASSERT_TRUE(WaitUntil([&] { return ends.size() == 1; }));
  EXPECT_EQ(ends[0].How, RunEnd::Kind::Stopped);
  EXPECT_EQ(session.State(), RunState::Idle);
}

// Frames that come while the main thread serves nothing (this test body) are skipped by charts
// that draw; a session that nothing draws (no window) offers its worker no chart at all, so it
// skips nothing and says nothing of a busy window.
TEST(SessionCharts, OnlyChartsConnectedBeforeStartTakeFramesAndCountSkips) {
  struct Case {
    bool drawn;
    uint64_t skipped;
  };
  for (const Case c : {Case{false, 0}, Case{true, 2}}) {
    SCOPED_TRACE(c.drawn ? "drawn" : "nothing draws");
    FakeDriver driver;
    KxDriverApi api = driver.Api();
    Session session{api, 0};
    std::vector<std::string> log;
    int drawn = 0;
    QObject::connect(&session, &Session::LineLogged, [&](const std::string& line) { log.push_back(line); });
    if (c.drawn) QObject::connect(&session, &Session::FrameToDraw, [&](const double*, int32_t) { ++drawn; });
    session.Start();
    session.Run();
    ASSERT_TRUE(WaitUntil([&] { return session.LastRunStart() == RunStart::Started; }));
    for (uint64_t frame = 1; frame <= 3; ++frame) {
      driver.Fire(KX_EVENT_FRAME_READY);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (session.Snapshot().Frames < frame && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(session.Snapshot().Frames, frame);
    }
    EXPECT_EQ(session.Snapshot().ChartFramesSkipped, c.skipped);
    session.Stop();
    ASSERT_TRUE(WaitUntil([&] { return session.State() == RunState::Idle; }));
    EXPECT_EQ(drawn, c.drawn ? 1 : 0);  // the newest frame, once the main thread was free
    const bool skippedLine = std::count(log.begin(), log.end(),
                                        "Charts skipped 2 of 3 frames while the window was busy") == 1;
    EXPECT_EQ(skippedLine, c.drawn);
    EXPECT_EQ(log.back(), "Acquisition stopped");
  }
}

// The program ending closes the session: the run in progress goes on until Stop, and no Run
// starts another, before or after that Stop.
TEST_F(SessionFixture, AClosedSessionStartsNoRunAndLeavesTheRunInProgressToStop) {
  session.Run();
  ASSERT_TRUE(WaitUntil([&] { return session.LastRunStart() == RunStart::Started; }));
  session.Close();
  EXPECT_TRUE(session.Closed());
  EXPECT_TRUE(session.RunInProgress());
  EXPECT_TRUE(session.CanStop());
  session.Stop();
  ASSERT_TRUE(WaitUntil([&] { return session.State() == RunState::Idle; }));
  EXPECT_FALSE(session.CanRun());
  const int starts = driver.CountOf("KxStartInput");
  session.Run();
  EXPECT_EQ(session.State(), RunState::Idle);
  EXPECT_EQ(session.LastRunStart(), RunStart::Started);  // still the last run's
  EXPECT_EQ(decided, 1);
  EXPECT_EQ(driver.CountOf("KxStartInput"), starts);
}

// The Scope's feed as the session's viewer, fed by the worker's thread: only while it watches,
// from the run's next frame when it opens mid-run, with marks taken for a run nothing records;
// closing it mid-run is safe, and the run logs what it logs without it.
TEST(SessionViewer, TheWorkerFeedsTheScopeOnlyWhileItWatchesAndTheLogIsUnchanged) {
  FakeDriver driver;
  const KxDriverApi api = driver.Api();
  ScopeFeed feed;
  Session session(api, 0);
  session.AddViewer(&feed);
  std::vector<std::string> log;
  QObject::connect(&session, &Session::LineLogged, [&](const std::string& line) { log.push_back(line); });
  session.Start();
  session.Run();
  ASSERT_TRUE(WaitUntil([&] { return session.LastRunStart() == RunStart::Started; }));
  auto frames = [&](uint64_t n) {
    const uint64_t to = session.Snapshot().Frames + n;
    for (uint64_t i = 0; i < n; ++i) driver.Fire(KX_EVENT_FRAME_READY);
    ASSERT_TRUE(WaitUntil([&] { return session.Snapshot().Frames == to; }));
  };
  frames(2);
  std::string why;
  EXPECT_FALSE(session.Mark("unseen", why));
  feed.Watch(true);
  EXPECT_TRUE(session.Mark("seen", why)) << why;
  frames(3);
  ASSERT_TRUE(WaitUntil([&] { return feed.Taken() == 3; }));
  EXPECT_EQ(feed.Look().oldestScan, 2 * 1024);
  EXPECT_EQ(feed.Look().endScan, 5 * 1024);
  bool marked = false;
  for (const FrameEvent& e : feed.Events(0, 5 * 1024)) marked |= e.Label == "seen";
  EXPECT_TRUE(marked);
  // Closed while frames come.
  const uint64_t to = session.Snapshot().Frames + 5;
  for (int i = 0; i < 5; ++i) driver.Fire(KX_EVENT_FRAME_READY);
  feed.Watch(false);
  ASSERT_TRUE(WaitUntil([&] { return session.Snapshot().Frames == to; }));
  session.Stop();
  ASSERT_TRUE(WaitUntil([&] { return session.State() == RunState::Idle; }));
  for (const std::string& line : log) EXPECT_NE(line.rfind("Limit ", 0), 0u) << line;
  EXPECT_EQ(log.back(), "Acquisition stopped");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // no widget, no display
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
