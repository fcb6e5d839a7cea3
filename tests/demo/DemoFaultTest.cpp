// SPDX-License-Identifier: GPL-3.0-or-later
// The demo board with faults injected through KXDEMO_FAULT, which the library reads when it
// loads: each case sets the variable, loads the real library afresh, and unloads it after.
// First the library's own reaction to an unplug, then the window on the faulty board: the log
// says why a run ended, the buttons stay as designed, Stop releases everything, and the
// board works again where the fault was one call.
#include <gtest/gtest.h>
#include <poll.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "DemoLibrary.h"
#include "RecordingFiles.h"
#include "TForm1.h"
#include "TiPlot.h"
#include "Verify.h"
#include "Wait.h"

namespace {

using namespace std::chrono_literals;

// The real library loaded afresh with KXDEMO_FAULT set to `fault`; the variable is removed
// once the library has read it.
std::unique_ptr<DemoLibrary> LoadWithFault(const char* fault) {
  setenv("KXDEMO_FAULT", fault, 1);
  auto lib = std::make_unique<DemoLibrary>();
  unsetenv("KXDEMO_FAULT");
  return lib;
}

bool Readable(KxEventHandle fd) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
}

TEST(DemoBoardUnplug, CallsFailWithoutHangingAndTheAdapterStaysGoneUntilReloaded) {
  {
    auto lib = LoadWithFault("unplug@2");
    ASSERT_TRUE(lib->Loaded()) << lib->Error();
    const KxDriverApi& api = lib->Api();
    uint32_t hDriver = 0, hAdapter = 0, count = 0;
    int32_t err = 0;
    void* raw = nullptr;
    const uint32_t channels[] = {0, 1, 2, 3, 4, 5, 6, 7};
    KxEventHandle event = KX_NO_EVENT;
    ASSERT_NE(api.KxDriverOpen(&hDriver, &err, &count), 0u);
    ASSERT_NE(api.KxAdapterOpen(0, &err, &hAdapter), 0u);
    ASSERT_NE(api.KxReserveInput(hAdapter, &err, 1, 1), 0u);
    ASSERT_NE(api.KxInitInput(hAdapter, &err), 0u);
    ASSERT_NE(api.KxBufferAlloc(hAdapter, &err, &raw, 4, 1024, 8, 1, 1), 0u);
    ASSERT_NE(api.KxConfigureInput(hAdapter, &err, 0x65E, 0, 0, 25, 959, 0x34120, 8, channels), 0u);
    ASSERT_NE(api.KxEventOpen(hAdapter, &event), 0u);
    ASSERT_NE(api.KxArmEvents(hAdapter, &err, 1, 0x34120), 0u);
    ASSERT_NE(api.KxStartInput(hAdapter, &err), 0u);

    // Frame 1 comes; at frame 2 the adapter is gone, and its event handle wakes the waiter.
    int frames = 0;
    uint32_t events = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (api.KxGetEvents(hAdapter, &err, 1, &events) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      if ((events & KX_EVENT_FRAME_READY) != 0) {
        uint32_t info = 0;
        int32_t scans = 0;
        ASSERT_NE(api.KxGetFrame(hAdapter, &err, 1024, &info, &scans), 0u);
        ++frames;
        ASSERT_NE(api.KxArmEvents(hAdapter, &err, 1, events), 0u);
      }
      pollfd pfd{event, POLLIN, 0};
      poll(&pfd, 1, 1000);
    }
    EXPECT_EQ(err, KX_ERR_DEVICE_REMOVED);
    EXPECT_EQ(frames, 1);
    EXPECT_TRUE(Readable(event));
    EXPECT_TRUE(Readable(event)) << "stays readable";

    // The program's release, call by call: each fails with the removal, none hangs.
    int32_t codes[7] = {};
    EXPECT_EQ(api.KxStopInput(hAdapter, &codes[0]), 0u);
    EXPECT_EQ(api.KxEventClose(hAdapter, &event), 0u);
    EXPECT_EQ(api.KxDisarmEvents(hAdapter, &codes[1], 1, 0xFFFFF), 0u);
    EXPECT_EQ(api.KxResetInput(hAdapter, &codes[2]), 0u);
    EXPECT_EQ(api.KxBufferFree(hAdapter, &codes[3], 1, raw), 0u);
    EXPECT_EQ(api.KxReserveInput(hAdapter, &codes[4], 1, 0), 0u);
    EXPECT_EQ(api.KxAdapterClose(hAdapter, &codes[5]), 0u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(codes[i], KX_ERR_DEVICE_REMOVED) << i;

    // A new open sees no adapter, and says so in the count; closing the first driver handle
    // frees what the gone adapter held.
    uint32_t hDriver2 = 0;
    count = 7;
    EXPECT_EQ(api.KxDriverOpen(&hDriver2, &err, &count), 0u);
    EXPECT_EQ(err, KX_ERR_NO_ADAPTER);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(api.KxDriverClose(hDriver, &err), 0u);
    EXPECT_EQ(lib->Holding(), DemoLibrary::kNothing);
    EXPECT_EQ(api.KxDriverOpen(&hDriver, &err, &count), 0u) << "still gone";
  }
  // Loaded again (without the fault), the adapter is back.
  auto lib = LoadWithFault("");
  uint32_t hDriver = 0, count = 0;
  int32_t err = 0;
  ASSERT_NE(lib->Api().KxDriverOpen(&hDriver, &err, &count), 0u);
  EXPECT_EQ(count, 1u);
  lib->Api().KxDriverClose(hDriver, &err);
}

// The window on a board with one fault.
struct FaultyBoardWindow : ::testing::Test {
  std::unique_ptr<DemoLibrary> lib;
  std::unique_ptr<TForm1> form;

  void Open(const char* fault) {
    lib = LoadWithFault(fault);
    ASSERT_TRUE(lib->Loaded()) << lib->Error();
    form = std::make_unique<TForm1>(lib->Api(), 0);
    form->show();
  }
  void TearDown() override {
    form.reset();
    if (lib) EXPECT_EQ(lib->Holding(), DemoLibrary::kNothing);
  }

  QStringList Log() const { return form->Memo1->toPlainText().split('\n'); }
  std::string Dump() const { return form->Memo1->toPlainText().toStdString(); }
  int Count(const QString& line) const { return static_cast<int>(Log().count(line)); }
  int CountStartingWith(const QString& prefix) const {
    int n = 0;
    for (const QString& line : Log()) n += line.startsWith(prefix) ? 1 : 0;
    return n;
  }
  bool WaitFor(const QString& line, int n = 1, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil([&] { return Count(line) >= n; }, timeout);
  }
  // The last point of the top chart: it changes when a simulated block is drawn (the chart
  // keeps a fixed number of the latest points, so its count stops growing).
  std::pair<double, double> LastPoint() const {
    TiPlotChannel* trace = form->iPlot1->Channel(0);
    const int n = trace->Count();
    return n == 0 ? std::pair(0.0, 0.0) : std::pair(trace->X(n - 1), trace->Y(n - 1));
  }
  // Frames flow: 30 of them give an interval line. On a loaded machine the window can fall
  // behind the board's four-frame ring, which the board reports as an overrun: that needs
  // frames too.
  bool WaitForFrames() {
    return WaitUntil(
        [&] {
          return CountStartingWith("Update Interval: ") >= 1 ||
                 Count("Acquisition ended: board overrun, frames were lost") >= 1;
        },
        10s);
  }
  // Stop, and wait until the board has been released (Run comes back).
  bool StopAndRelease() {
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    return WaitUntil([&] { return form->Button1->isEnabled(); });
  }
};

struct FaultCase {
  const char* fault;
  const char* line;  // logged just before "Acquisition stopped"
  bool everyRun;     // a frame fault recurs; a failing call fails once
  bool setUp = false;  // the board's set-up failed: the first Run initialized nothing
};

class FaultyRun : public FaultyBoardWindow, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultyRun, LogsWhyBeforeAcquisitionStoppedAndStopReleasesTheBoard) {
  const FaultCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open(c.fault));
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor("Acquisition stopped")) << Dump();
  const QStringList log = Log();
  EXPECT_EQ(log.at(log.size() - 2).toStdString(), c.line) << Dump();
  // The board stays set up until Stop releases it.
  EXPECT_FALSE(form->Button1->isEnabled());
  EXPECT_TRUE(form->Button2->isEnabled());
  ASSERT_TRUE(StopAndRelease());
  EXPECT_EQ(lib->Holding(), DemoLibrary::kNothing);

  // The next Run: the same end for a frame fault, frames after a failed call.
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor("Initialized 1 board(s)", c.setUp ? 1 : 2)) << Dump();
  if (c.everyRun) {
    ASSERT_TRUE(WaitFor("Acquisition stopped", 2)) << Dump();
    EXPECT_EQ(Log().at(Log().size() - 2).toStdString(), c.line);
  } else {
    ASSERT_TRUE(WaitForFrames()) << Dump();
  }
  ASSERT_TRUE(StopAndRelease());
  EXPECT_EQ(Count(c.line), c.everyRun ? 2 : 1) << Dump();
}

INSTANTIATE_TEST_SUITE_P(
    EachFault, FaultyRun,
    ::testing::Values(
        FaultCase{"overrun@3", "Acquisition ended: board overrun, frames were lost", true},
        FaultCase{"halt@3", "Acquisition ended: board halted", true},
        FaultCase{"fault@1", "Acquisition ended: board fault", true},
        FaultCase{"fail:KxGetEvents@3", "Acquisition ended: KxGetEvents failed with -14", false},
        FaultCase{"fail:KxGetFrame@2", "Acquisition ended: KxGetFrame failed with -14", false},
        // KxConvertToVolts and KxEventOpen have no error code: their result is shown.
        FaultCase{"fail:KxConvertToVolts@2", "Acquisition ended: KxConvertToVolts failed with 0", false},
        FaultCase{"fail:KxArmEvents@3", "Acquisition ended: KxArmEvents failed with -14", false},
        FaultCase{"fail:KxBufferAlloc@1", "Acquisition not started: KxBufferAlloc failed with -14", false},
        FaultCase{"fail:KxConfigureInput@1", "Acquisition not started: KxConfigureInput failed with -14", false},
        FaultCase{"fail:KxEventOpen@1", "Acquisition not started: KxEventOpen failed with 0", false},
        FaultCase{"fail:KxArmEvents@1", "Acquisition not started: KxArmEvents failed with -14", false},
        FaultCase{"fail:KxStartInput@1", "Acquisition not started: KxStartInput failed with -14", false},
        FaultCase{"fail:KxGetAdapterInfo@1", "Acquisition not started: KxGetAdapterInfo failed with -14",
                  false, true},
        FaultCase{"fail:KxReserveInput@1", "Acquisition not started: KxReserveInput failed with -14",
                  false, true},
        FaultCase{"fail:KxInitInput@1", "Acquisition not started: KxInitInput failed with -14", false,
                  true}));

// A recorded run the board halts: its manifest says so, counts every frame the board gave as
// written, and the file verifies.
TEST_F(FaultyBoardWindow, ARecordedRunTheBoardHaltsLeavesAManifestThatSaysSo) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(Open("halt@40"));
  form->RunSession().RecordTo(dir / "halted.wav");
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor("Acquisition stopped")) << Dump();
  ASSERT_EQ(Count("Acquisition ended: board halted"), 1) << Dump();
  const auto m = nlohmann::json::parse(ReadText(dir / "halted.wav.manifest.json"));
  EXPECT_EQ(m["state"], "complete");
  EXPECT_EQ(m["end_reason"], "Acquisition ended: board halted");
  EXPECT_GT(m["frames_written"].get<uint64_t>(), 0u);
  EXPECT_EQ(m["frames_written"], m["frames_taken"]);
  EXPECT_EQ(m["frames_lost"], nlohmann::json::array());
  EXPECT_EQ(ReadWav(dir / "halted.wav").Info.frames, m["frames_written"].get<int64_t>() * 1024);
  const Verdict v = VerifyRecording(dir / "halted.wav");
  EXPECT_TRUE(v.Ok) << v.Line;
  QTest::mouseClick(form->Button2, Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
}

struct ReleaseCase {
  const char* fault;
  const char* line;              // the first line of Stop's release
  bool driverLeftOpen = false;  // the one thing a failed release can leave: a driver handle
};

class FailingRelease : public FaultyBoardWindow, public ::testing::WithParamInterface<ReleaseCase> {};

// A release call that fails is named after "Acquisition stopped" (the calls after it may fail
// in turn, each named once), the release still closes the adapter, and the next Run works.
TEST_P(FailingRelease, NamesTheCallAndTheNextRunStillOpensTheBoard) {
  const ReleaseCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open(c.fault));
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitForFrames()) << Dump();
  ASSERT_TRUE(StopAndRelease());
  const QStringList log = Log();
  const qsizetype stopped = log.lastIndexOf("Acquisition stopped");
  ASSERT_GE(stopped, 0) << Dump();
  ASSERT_GT(log.size(), stopped + 1) << Dump();
  EXPECT_EQ(log.at(stopped + 1).toStdString(), c.line) << Dump();
  for (qsizetype i = stopped + 1; i < log.size(); ++i) {
    EXPECT_TRUE(log.at(i).startsWith("Board release: ")) << Dump();
    EXPECT_EQ(log.count(log.at(i)), 1) << Dump();
  }
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor("Initialized 1 board(s)", 2)) << Dump();
  ASSERT_TRUE(WaitForFrames()) << Dump();
  ASSERT_TRUE(StopAndRelease());
  if (c.driverLeftOpen) {
    form.reset();
    EXPECT_EQ(lib->Holding(), "drivers 1, adapters 0, clock threads 0, event handles 0, raw buffers 0");
    lib.reset();  // unloading the library frees it
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachCall, FailingRelease,
    ::testing::Values(
        ReleaseCase{"fail:KxStopInput@1", "Board release: KxStopInput failed with -14"},
        ReleaseCase{"fail:KxEventClose@1", "Board release: KxEventClose failed with 0"},
        ReleaseCase{"fail:KxDisarmEvents@1", "Board release: KxDisarmEvents failed with -14"},
        ReleaseCase{"fail:KxResetInput@1", "Board release: KxResetInput failed with -14"},
        ReleaseCase{"fail:KxBufferFree@1", "Board release: KxBufferFree failed with -14"},
        // The first KxReserveInput reserves the input; the second gives it back.
        ReleaseCase{"fail:KxReserveInput@2", "Board release: KxReserveInput failed with -14"},
        ReleaseCase{"fail:KxAdapterClose@1", "Board release: KxAdapterClose failed with -14"},
        ReleaseCase{"fail:KxDriverClose@1", "Board release: KxDriverClose failed with -14", true}));

TEST_F(FaultyBoardWindow, RunEndedByStopAddsNoLine) {
  ASSERT_NO_FATAL_FAILURE(Open(""));
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return CountStartingWith("Update Interval: ") >= 1; }, 10s)) << Dump();
  ASSERT_TRUE(StopAndRelease());
  EXPECT_EQ(Log().back(), "Acquisition stopped");
  EXPECT_EQ(CountStartingWith("Acquisition ended: "), 0) << Dump();
}

// Unplugged mid-run: the run says so, Stop's release returns, the next Run finds no adapter
// and plays the simulation.
TEST_F(FaultyBoardWindow, UnplugEndsTheRunAndTheNextRunSimulates) {
  ASSERT_NO_FATAL_FAILURE(Open("unplug@5"));
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor("Acquisition stopped")) << Dump();
  EXPECT_EQ(Log().at(Log().size() - 2).toStdString(),
            "Acquisition ended: KxGetEvents failed with -13");
  ASSERT_TRUE(StopAndRelease());
  EXPECT_EQ(lib->Holding(), DemoLibrary::kNothing);

  const auto before = LastPoint();
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor("No adapters found")) << Dump();
  ASSERT_TRUE(WaitUntil([&] { return LastPoint() != before; }, 10s)) << "no simulation";
  ASSERT_TRUE(StopAndRelease());
  ASSERT_TRUE(WaitFor("Acquisition stopped", 2)) << Dump();
  EXPECT_EQ(Log().back(), "Acquisition stopped");
}

// A set-up that fails between opening the adapter and reserving its input closes what it
// opened, so the next Run can open the adapter again.
TEST_F(FaultyBoardWindow, FailedReserveLeavesTheBoardUsable) {
  ASSERT_NO_FATAL_FAILURE(Open("fail:KxReserveInput@1"));
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor("Acquisition stopped")) << Dump();
  EXPECT_EQ(lib->Holding(), DemoLibrary::kNothing);
  ASSERT_TRUE(StopAndRelease());
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor("Initialized 1 board(s)")) << Dump();
  ASSERT_TRUE(WaitForFrames()) << Dump();
  ASSERT_TRUE(StopAndRelease());
}

}  // namespace
