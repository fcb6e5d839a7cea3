// SPDX-License-Identifier: GPL-3.0-or-later
// The real program on the demo board in a real window, its buttons pressed through the X
// server: ended by SIGTERM, SIGINT or SIGHUP as by closing the window, and an adapter unplugged
// mid-run.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "XSession.h"

namespace {

struct DemoProgram : ::testing::Test {
  XSession x;
  uint32_t window = 0;

  void SetUp() override {
    if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  }
  std::vector<std::string> Env(const std::string& fault) const {
    return {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=" KX_DEMO_LIBRARY_DIR, "LANG=C", "LC_ALL=C",
            "KXDEMO_FAULT=" + fault, "DISPLAY=" + x.Display()};
  }
  // Starts the program and waits for its window and first line.
  void Start(ChildProcess& app) {
    ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
    window = x.FindWindow("Kestrix Analog Input");
    ASSERT_NE(window, 0u);
  }
  void Run() { x.Click(window, 37, 583); }   // Button1
  void Stop() { x.Click(window, 37, 607); }  // Button2
};

struct SignalCase {
  int signal;
  bool running;  // a demo-board run under way
};

class EndedBySignal : public DemoProgram, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(EndedBySignal, EndsTheRunReleasesTheBoardAndExitsWithStatusZero) {
  const SignalCase& c = GetParam();
  ChildProcess app(KESTRIX_AIN_EXE, Env(""));
  ASSERT_NO_FATAL_FAILURE(Start(app));
  if (c.running) {
    Run();
    // Frames flow (the worker has taken up the run): an interval line has come.
    for (int i = 0; i < 100 && app.Out().find("Update Interval: ") == std::string::npos; ++i) {
      app.WaitForLine("", std::chrono::milliseconds(100));
    }
    ASSERT_NE(app.Out().find("Update Interval: "), std::string::npos) << app.Out() << app.Err();
  }
  app.Signal(c.signal);
  if (c.running) {
    // The run ended by the stop rule: the designed line, and no reason line before it.
    EXPECT_TRUE(app.WaitForLine("Acquisition stopped")) << app.Out();
    EXPECT_EQ(app.Out().find("Acquisition ended"), std::string::npos) << app.Out();
  }
  EXPECT_EQ(app.WaitExit(), 0) << app.Err();
}

INSTANTIATE_TEST_SUITE_P(TermIntHup, EndedBySignal,
                         ::testing::Values(SignalCase{SIGTERM, true}, SignalCase{SIGINT, true},
                                           SignalCase{SIGHUP, true}, SignalCase{SIGTERM, false},
                                           SignalCase{SIGHUP, false}));

TEST_F(DemoProgram, UnpluggedBoardEndsTheRunThenRunSimulatesAndTheWindowCloses) {
  ChildProcess app(KESTRIX_AIN_EXE, Env("unplug@5"));
  ASSERT_NO_FATAL_FAILURE(Start(app));
  Run();
  ASSERT_TRUE(app.WaitForLine("Acquisition ended: KxGetEvents failed with -13")) << app.Out();
  ASSERT_TRUE(app.WaitForLine("Acquisition stopped")) << app.Out();
  Stop();  // releases the gone board: every call fails, none hangs
  // Run comes back once the release has run; a click before that finds it disabled.
  bool found = false;
  for (int attempt = 0; attempt < 20 && !found; ++attempt) {
    Run();
    found = app.WaitForLine("No adapters found", std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(found) << app.Out();
  Stop();
  ASSERT_TRUE(app.WaitForLine("Acquisition stopped")) << app.Out();
  x.Close(window);
  EXPECT_EQ(app.WaitExit(), 0) << app.Err();
}

}  // namespace
