// SPDX-License-Identifier: GPL-3.0-or-later
// Recording as the window wires it, on the in-process fake driver: a stalled file never holds
// up the frames or the charts, a simulation is not recorded, and the status bar shows the
// file while it is written and, once recording is set up, where the next run records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "FakeDriver.h"
#include "FakeSink.h"
#include "RecordingFiles.h"
#include "TForm1.h"
#include "TiPlot.h"
#include "Wait.h"

using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

struct RecordingFormFixture : ::testing::Test {
  FakeSinkState sink;  // outlives the window, whose end waits for the file
  FakeDriver driver;
  KxDriverApi api = driver.Api();
  std::unique_ptr<TForm1> form = std::make_unique<TForm1>(api, 0);
  TempDir dir;

  ~RecordingFormFixture() override {
    sink.Release();  // whatever failed, the file moves again before the window ends the run
    form.reset();
  }

  QStringList Log() const { return form->Memo1->toPlainText().split('\n'); }
  int Count(const QString& line) const { return static_cast<int>(Log().count(line)); }
  int CountPrefix(const QString& prefix) const {
    int n = 0;
    for (const QString& line : Log()) n += line.startsWith(prefix) ? 1 : 0;
    return n;
  }
  bool WaitFor(const QString& line, int n = 1) {
    return WaitUntil([&] { return Count(line) >= n; }, 10s);
  }
  void Click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
  QStringList LastLines(int n) const { return Log().mid(Log().size() - n); }
};

// A write that fails says so at once, in the log and the status bar, while the run goes on;
// the run's end says it again with what the file holds.
TEST_F(RecordingFormFixture, AFailingWriteIsToldAtOnceWhileTheRunGoesOn) {
  sink.failFrom = 3;
  Recorder::Options o;
  o.OpenSink = [this](const RunShape&, std::string&) { return std::make_unique<FakeSink>(sink); };
  o.Companions = false;  // the fake file has no folder to put them in
  form->RunSession().RecordTo(std::move(o));
  Click(form->Button1);
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
  for (int i = 0; i < 3; ++i) driver.Fire(0x20);
  const QString failed = "Recording failed: writing fake.wav failed: No space left on device";
  ASSERT_TRUE(WaitFor(failed));
  EXPECT_EQ(Count("Acquisition stopped"), 0) << "the run goes on";
  EXPECT_EQ(form->StatusBar1->currentMessage(), failed);
  for (int i = 0; i < 2; ++i) driver.Fire(0x20);
  ASSERT_TRUE(WaitUntil([&] { return driver.CountOf("KxArmEvents") == 6; }));  // taken as before
  Click(form->Button2);
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
  EXPECT_EQ(Count(failed), 2);  // at once, and among the end lines
  EXPECT_EQ(Count("Recorded 2 frames to fake.wav"), 1);
  EXPECT_EQ(Count("Recording lost 3 frames"), 1);
}

TEST_F(RecordingFormFixture, AStalledFileHoldsUpNeitherFramesNorChartsAndTheLossIsExact) {
  sink.Stall();
  Recorder::Options o;
  o.QueueSeconds = 0.1;  // 4 frames at 34375 scans/s in frames of 1024
  o.OpenSink = [this](const RunShape&, std::string&) { return std::make_unique<FakeSink>(sink); };
  o.Companions = false;  // the fake file has no folder to put them in
  form->RunSession().RecordTo(std::move(o));

  Click(form->Button1);
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
  for (int i = 0; i < 90; ++i) driver.Fire(0x20);
  // All 90 frames are taken and counted, and the charts draw, while the file has not moved.
  ASSERT_TRUE(WaitUntil([&] { return CountPrefix("Update Interval: ") == 3; }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return driver.CountOf("KxArmEvents") == 91; }));
  EXPECT_GE(form->iPlot1->Channel(0)->Count(), 1024);
  ASSERT_TRUE(WaitUntil([&] { return sink.Writes() == 1; }));  // the writer stalls in its first write

  driver.Fire(0x4000);  // the run ends; its report waits for the file
  // (the event loop must run meanwhile: the worker's last frame is drawn on this thread)
  ASSERT_TRUE(WaitUntil([&] { return driver.CountOf("KxGetEvents") >= 91; }));
  EXPECT_EQ(Count("Acquisition stopped"), 0);
  sink.Release();
  ASSERT_TRUE(WaitFor("Acquisition stopped"));
  // The burst of frames also left the charts behind: they say so after the recording's lines.
  const QStringList end = Log().mid(Log().indexOf("Recorded 4 frames to fake.wav"));
  ASSERT_GE(end.size(), 3);
  EXPECT_EQ(end[1], "Recording lost 86 frames");
  EXPECT_EQ(end.back(), "Acquisition stopped");
  // The writer fell behind: said once, while the run went on, before its end lines.
  EXPECT_EQ(Count("Recording is falling behind: queue 50 % full"), 1);
  EXPECT_LT(Log().indexOf("Recording is falling behind: queue 50 % full"), Log().indexOf("Recorded 4 frames to fake.wav"));
  if (end.size() == 4) EXPECT_TRUE(end[2].startsWith("Charts skipped ")) << end[2].toStdString();
  Click(form->Button2);  // the loop has ended: the board is released once the window knows
  EXPECT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
}

TEST_F(RecordingFormFixture, ASimulationIsNotRecordedAndSaysSoOncePerRun) {
  form->RunSession().RecordTo(dir / "run.wav");
  driver.FailOn("KxDriverOpen");
  driver.adapterCount = 0;
  int ended = 0;
  QObject::connect(&form->RunSession(), &Session::WorkerRunEnded, [&] { ++ended; });
  for (int run = 1; run <= 2; ++run) {
    Click(form->Button1);
    ASSERT_TRUE(WaitUntil([&] { return form->iPlot1->Channel(0)->Count() > 0; }));
    Click(form->Button2);
    ASSERT_TRUE(WaitFor("Acquisition stopped", run));
    ASSERT_TRUE(WaitUntil([&] { return ended == run; }));  // the next Run starts at once
    EXPECT_EQ(LastLines(2), QStringList({"Recording needs a board: the simulation is not recorded",
                                         "Acquisition stopped"}));
    EXPECT_EQ(Count("Recording needs a board: the simulation is not recorded"), run);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  EXPECT_EQ(form->StatusBar1->currentMessage().toStdString(), "Next run records to run.wav");
}

TEST_F(RecordingFormFixture, TheStatusBarShowsTheFileWhileItIsWrittenAndTheFileHoldsTheFrames) {
  // Without recording the status bar stays empty through a run: it is still empty when a
  // timer started after Run, longer than the window's 1 s status timer, has fired (timers of
  // one thread fire in the order they fall due).
  Click(form->Button1);
  QTimer statusDue;
  statusDue.setSingleShot(true);
  statusDue.setTimerType(Qt::PreciseTimer);
  statusDue.start(1500ms);
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
  for (int i = 0; i < 3; ++i) driver.Fire(0x20);
  ASSERT_TRUE(WaitUntil([&] { return !statusDue.isActive() && form->iPlot1->Channel(0)->Count() > 0; }, 10s));
  EXPECT_EQ(form->StatusBar1->currentMessage(), "");
  Click(form->Button2);
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));

  form->RunSession().RecordTo(dir / "run.wav");
  Click(form->Button1);
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 2));
  for (int i = 0; i < 3; ++i) driver.Fire(0x20);
  // The file, its size and frames, then the run's events per limit.
  const QRegularExpression shown(R"(^run\.wav   \S+ \S+   3 frames   Limit 1: \d+   Limit 2: \d+   Limit 3: \d+$)");
  ASSERT_TRUE(WaitUntil([&] { return shown.match(form->StatusBar1->currentMessage()).hasMatch(); }, 5s))
      << form->StatusBar1->currentMessage().toStdString();
  Click(form->Button2);
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
  EXPECT_EQ(form->StatusBar1->currentMessage().toStdString(), "Next run records to run-2.wav");
  const QStringList end = Log().mid(Log().lastIndexOf(QString::fromStdString("Recorded 3 frames to " + (dir / "run.wav"))));
  ASSERT_FALSE(end.isEmpty());
  EXPECT_EQ(end.back(), "Acquisition stopped");  // after the limits' and the charts' lines
  EXPECT_LE(end.size(), 6);

  // The volts exactly as converted, all 8 channels of every scan.
  const WavContents w = ReadWav(dir / "run.wav");
  ASSERT_TRUE(w.Ok) << w.Error;
  ASSERT_EQ(w.Info.frames, 3 * 1024);
  for (sf_count_t scan = 0; scan < w.Info.frames; ++scan)
    for (int c = 0; c < 8; ++c)
      ASSERT_EQ(w.At(scan, c), static_cast<float>(FakeDriver::VoltsAt(static_cast<int>(scan % 1024) * 8 + c)));
}

// Once recording is set up, the bar says where the next run records, by the name it would take
// now, or that it is not recorded; a run that is not recorded says so while it runs.
TEST_F(RecordingFormFixture, TheStatusBarSaysWhereTheNextRunRecordsOrThatItDoesNot) {
  auto shown = [&] { return form->StatusBar1->currentMessage().toStdString(); };
  auto run = [&](int nth) {
    Click(form->Button1);
    ASSERT_TRUE(driver.WaitForCalls("KxStartInput", nth));
    driver.Fire(0x20);
    // At least the frame fired: the status bar's words are what this test reads, and a busy
    // machine may let the worker count a frame more before the check.
    ASSERT_TRUE(WaitUntil([&] { return form->RunSession().Snapshot().Frames >= 1; }));
  };
  auto stop = [&] {
    Click(form->Button2);
    ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
  };
  form->RunSession().RecordTo(dir / "take");
  EXPECT_EQ(shown(), "Next run records to take.wav");
  form->RunSession().RecordNextRunsTo({});  // a script's "record off"
  EXPECT_EQ(shown(), "Next run is not recorded");
  ASSERT_NO_FATAL_FAILURE(run(1));
  EXPECT_EQ(shown(), "Not recorded");
  form->RunSession().RecordNextRunsTo(dir / "take");  // for the next run: this one stays as it is
  EXPECT_EQ(shown(), "Not recorded   Next run records to take.wav");
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(shown(), "Next run records to take.wav");
  ASSERT_NO_FATAL_FAILURE(run(2));
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_TRUE(std::filesystem::exists(dir / "take.wav"));
  EXPECT_EQ(shown(), "Next run records to take-2.wav");  // the name the recorder would take now
  form->RunSession().RecordNextRunsTo({});
  ASSERT_NO_FATAL_FAILURE(run(3));
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(shown(), "Next run is not recorded");
  EXPECT_FALSE(std::filesystem::exists(dir / "take-2.wav"));
}

}  // namespace
