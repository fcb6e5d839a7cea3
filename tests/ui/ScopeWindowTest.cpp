// SPDX-License-Identifier: GPL-3.0-or-later
// The Scope window over a real run of the main window (the fake driver's frames): opened by
// its key, every channel on its own volt axis over one time axis in seconds, the history
// paused, zoomed and panned while the run goes on, the cursor's readout, the Mark button, the
// simulation, and its settings kept between starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QBackingStore>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <qcustomplot.h>

#include "FakeDriver.h"
#include "FakeReplayApi.h"
#include "RecordingFiles.h"
#include "ScopeFeed.h"
#include "ScopeWindow.h"
#include "Session.h"
#include "TForm1.h"
#include "Wait.h"
#include "Within.h"

namespace {

// The Scope keeps its settings in the user's configuration: here, a folder of the test's own,
// set before Qt first looks for it.
const bool kConfigHome = [] {
  char dir[] = "/tmp/scope-window-test-XXXXXX";
  return ::mkdtemp(dir) != nullptr && ::setenv("XDG_CONFIG_HOME", dir, 1) == 0;
}();

// Each test starts as on a first start: no settings kept.
struct FirstStart : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(kConfigHome);
    std::filesystem::remove(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "kestrix-ain" / "scope.ini");
  }
};

struct ScopeFixture : FirstStart {
  FakeDriver driver;
  KxDriverApi api = driver.Api();
  std::unique_ptr<TForm1> form = std::make_unique<TForm1>(api, 0);

  ScopeWindow* OpenByKey() {
    form->show();
    form->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTest::keyClick(form.get(), Qt::Key_K, Qt::ControlModifier);
    return form->Scope();
  }
  // Runs on the fake board and waits until the Scope holds `frames` more frames.
  void Frames(int frames) {
    const uint64_t before = form->ScopeData().Taken();
    for (int i = 0; i < frames; ++i) driver.Fire(0x20);
    ASSERT_TRUE(WaitUntil([&] { return form->ScopeData().Taken() >= before + static_cast<uint64_t>(frames); }));
  }
  void StartRun() {
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return form->RunSession().RunInProgress(); }));
  }
  QStringList Log() const { return form->Memo1->toPlainText().split('\n'); }
};

// The fake's frames: value i of a frame is 0.001 i - 4 V, so channel c at scan s of a frame
// of 8 channels reads 0.001 (8 s + c) - 4 V.
double FakeVolts(int scanInFrame, int channel) { return FakeDriver::VoltsAt(8 * scanInFrame + channel); }

TEST_F(ScopeFixture, CtrlKShowsEveryChannelOnItsOwnVoltAxisOverOneTimeAxisInSeconds) {
  ScopeWindow* scope = OpenByKey();
  ASSERT_NE(scope, nullptr);
  EXPECT_TRUE(scope->isVisible());
  EXPECT_TRUE(form->ScopeData().Watching());
  StartRun();
  Frames(3);
  scope->Redraw();
  QCustomPlot* plot = scope->TimePlot();
  ASSERT_EQ(plot->axisRectCount(), 9);  // the events' strip and 8 lanes
  for (int c = 0; c < 8; ++c) {
    SCOPED_TRACE(c);
    QCPAxisRect* lane = plot->axisRect(c + 1);
    EXPECT_EQ(lane->axis(QCPAxis::atLeft)->label(), QString("AI%1 (V)").arg(c));
    EXPECT_EQ(lane->axis(QCPAxis::atLeft)->range(), QCPRange(-10, 10));
    // The newest second, in seconds from the run's start at the board's 34375 scans/s.
    const QCPRange time = lane->axis(QCPAxis::atBottom)->range();
    EXPECT_DOUBLE_EQ(time.upper, 3072 / 34375.0);
    EXPECT_NEAR(time.upper - time.lower, 1.0, 1e-9);
    if (c == 7) EXPECT_EQ(lane->axis(QCPAxis::atBottom)->label(), "Time (s from the run's start)");
    // Each column's min and max: together every sample of the channel, nothing else.
    const std::vector<ColumnRange>* columns = scope->DrawnColumns(c);
    ASSERT_NE(columns, nullptr);
    EXPECT_EQ(static_cast<int>(columns->size()), lane->width());
    float lo = INFINITY, hi = -INFINITY;
    for (const ColumnRange& r : *columns)
      if (!r.Empty()) lo = std::min(lo, r.min), hi = std::max(hi, r.max);
    EXPECT_NEAR(lo, FakeVolts(0, c), 1e-6);
    EXPECT_NEAR(hi, FakeVolts(1023, c), 1e-6);
  }
  EXPECT_THAT(scope->findChild<QLabel*>("scopeStatus")->text().toStdString(),
              ::testing::HasSubstr("Live"));
  // Closing the Scope: the run goes on without it.
  scope->close();
  EXPECT_FALSE(form->ScopeData().Watching());
}

TEST_F(ScopeFixture, PausedHistoryZoomsAndPansWhileTheRunGoesOnAndLiveReturns) {
  ScopeWindow* scope = OpenByKey();
  StartRun();
  Frames(10);
  scope->Redraw();
  scope->findChild<QPushButton*>("scopePause")->click();
  ASSERT_TRUE(scope->Paused());
  const int64_t pausedAt = scope->EndScan();
  EXPECT_EQ(pausedAt, 10 * 1024);
  Frames(5);
  scope->Redraw();
  EXPECT_EQ(scope->EndScan(), pausedAt);  // the run went on, the view did not
  // The wheel's zoom about a time keeps that time where it was; the span is held to 1 ms.
  const double at = 5.0 * 1024 / 34375;
  scope->ZoomAt(0.1, at);
  EXPECT_NEAR(scope->SpanSeconds(), 0.1, 1e-12);
  for (int i = 0; i < 10; ++i) scope->ZoomAt(0.1, at);
  EXPECT_DOUBLE_EQ(scope->SpanSeconds(), 0.001);
  const int64_t zoomedEnd = scope->EndScan();
  EXPECT_NEAR(static_cast<double>(zoomedEnd) / 34375, at + 0.001 * (pausedAt / 34375.0 - at) / 1.0, 0.002);
  // A drag pans, never past the newest scan kept nor before the oldest.
  scope->PanBy(-0.01);
  EXPECT_EQ(scope->EndScan(), zoomedEnd - 344);
  scope->PanBy(-100);
  EXPECT_EQ(scope->EndScan(), 34);  // 1 ms after the first scan
  scope->PanBy(100);
  EXPECT_EQ(scope->EndScan(), 15 * 1024);
  // Live: the newest again.
  scope->findChild<QPushButton*>("scopePause")->click();
  EXPECT_FALSE(scope->Paused());
  Frames(1);
  scope->Redraw();
  EXPECT_EQ(scope->EndScan(), 16 * 1024);
}

TEST_F(ScopeFixture, TheCursorReadsEveryChannelAtItsTime) {
  ScopeWindow* scope = OpenByKey();
  StartRun();
  Frames(2);
  scope->Redraw();
  const QString at0 = scope->ReadoutAt(0.0);
  EXPECT_TRUE(at0.startsWith("t 0.000000 s   AI0 -4.0000 V   AI1 -3.9990 V")) << at0.toStdString();
  // Scan 1030 is the second frame's seventh.
  EXPECT_TRUE(scope->ReadoutAt(1030.5 / 34375).contains(QString("AI2 %1 V").arg(FakeVolts(6, 2), 0, 'f', 4)));
  EXPECT_EQ(scope->ReadoutAt(10.0), QString());  // not yet acquired
}

// The Mark button marks as a script's mark does: into the run (here neither recorded nor
// streamed, watched by the Scope), in the log, and on the time axis where it fell.
TEST_F(ScopeFixture, TheMarkButtonMarksTheRunAndTheMarkShowsWhereItFell) {
  ScopeWindow* scope = OpenByKey();
  auto* label = scope->findChild<QLineEdit*>("scopeMarkLabel");
  auto* mark = scope->findChild<QPushButton*>("scopeMark");
  auto* readout = scope->findChild<QLabel*>("scopeReadout");
  label->setText("before");
  mark->click();
  EXPECT_EQ(readout->text(), "Mark refused: no run in progress");
  StartRun();
  Frames(1);
  label->setText("stim 1");
  mark->click();
  EXPECT_EQ(readout->text(), "Marked: stim 1");
  EXPECT_THAT(Log(), ::testing::Contains("Scope: mark stim 1"));
  Frames(1);
  std::vector<FrameEvent> marks;
  size_t crossings = 0;
  for (const FrameEvent& e : form->ScopeData().Events(0, 1 << 20)) {
    if (e.Kind == EventKind::Mark) marks.push_back(e);
    crossings += e.Kind == EventKind::Rising || e.Kind == EventKind::Falling;
  }
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].Label, "stim 1");
  EXPECT_EQ(marks[0].Scan, 2047);  // the newest scan when the mark came
  EXPECT_GT(crossings, 0u);        // channel 0 crosses the limits' 2.5 V in every frame
  // The strip: the mark's marker, and at most one crossing marker per pixel column in a row.
  scope->Redraw();
  EXPECT_EQ(scope->EventMarkers(6), 1);
  EXPECT_GT(scope->EventMarkers(0), 0);
  EXPECT_LE(scope->EventMarkers(0), scope->TimePlot()->axisRect(0)->width());
  label->setText("bad\nlabel");
  mark->click();
  EXPECT_TRUE(readout->text().startsWith("Mark refused: ")) << readout->text().toStdString();
}

// A long label shows its start across the lanes, cut at a whole character, so that it does
// not cover the trace; a short one shows whole.
TEST_F(ScopeFixture, ALongMarkLabelShowsItsStart) {
  const QString smile = QString::fromUtf8("\xf0\x9f\x98\x80");  // two UTF-16 units, 4 bytes
  const struct {
    QString label;
    QString shown;
  } cases[] = {
      {"stim 1", "stim 1"},
      {QString(200, 'x'), QString(31, 'x') + QChar(0x2026)},
      {"a" + smile.repeated(40), "a" + smile.repeated(15) + QChar(0x2026)},
      {smile.repeated(40), smile.repeated(15) + QChar(0x2026)},  // the cut falls inside one
  };
  ScopeWindow* scope = OpenByKey();
  StartRun();
  Frames(1);
  for (const auto& c : cases) {
    scope->findChild<QLineEdit*>("scopeMarkLabel")->setText(c.label);
    scope->findChild<QPushButton*>("scopeMark")->click();
    ASSERT_TRUE(scope->findChild<QLabel*>("scopeReadout")->text().startsWith("Marked: "));
    Frames(1);
  }
  scope->Redraw();
  const QStringList shown = scope->MarkLabels();
  ASSERT_EQ(shown.size(), 4);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(shown[static_cast<qsizetype>(i)].toStdString(), cases[i].shown.toStdString()) << i;
}

// The window says while a display filter is on, and that what is recorded and streamed is not.
TEST_F(ScopeFixture, TheWindowSaysWhenADisplayFilterIsOn) {
  ScopeWindow* scope = OpenByKey();
  auto* notice = scope->findChild<QLabel*>("scopeFilterNotice");
  EXPECT_FALSE(notice->isVisible());
  scope->findChild<QCheckBox*>("notchOn")->setChecked(true);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text(), "Display filter on: notch 50 Hz. Recording and stream stay raw.");
  EXPECT_TRUE(form->ScopeData().Filters().Notch.On);
  scope->findChild<QCheckBox*>("notchOn")->setChecked(false);
  EXPECT_FALSE(notice->isVisible());
}

// The Scope over a feed of its own (no board, no main window): frames of 8 channels at the
// board's rate, each with a crossing in the events' strip, offered as a run or a replay would.
struct ScopeOnFeed : FirstStart {
  KxDriverApi api{};
  Session session{api, 0};
  ScopeFeed feed;
  std::unique_ptr<ScopeWindow> scope;
  RunShape shape;
  int64_t next = 0;  // the next frame's first scan
  uint64_t offered = 0;
  double amplitude = 8;
  bool mark = false;  // the next frame brings a mark
  int64_t offset = 0;  // added to the scan in the signal

  ScopeOnFeed() {
    shape.Run = 1;
    shape.ChannelCount = 8;
    for (uint32_t c = 0; c < 8; ++c) shape.ChannelList.push_back(c);
    shape.ScanRate = 34375;
    shape.ScansPerFrame = 1024;
    scope = std::make_unique<ScopeWindow>(feed, session);
    scope->resize(1000, 760);
    scope->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(scope.get()));
    feed.BeginRun(shape);
  }
  // `frames` frames from scan `next` on; `source` >= 0: a replay's, numbered from there in the file.
  void Frames(int frames, int64_t source = -1) {
    std::vector<double> volts(1024 * 8);
    for (int f = 0; f < frames; ++f) {
      // The signal goes on with the run's scans: after a seek or in a new run, the same scan
      // numbers hold other values.
      for (int s = 0; s < 1024; ++s) {
        const int64_t scan = next + s + offset;
        for (int c = 0; c < 8; ++c)
          volts[static_cast<size_t>(s * 8 + c)] =
              amplitude * std::sin(static_cast<double>(scan) * (c + 1) * 0.0007) + (scan / 700 % 2 ? 0.8 : -0.8);
      }
      // A crossing in each frame; a mark comes with the frame after the scan it marks.
      std::vector<FrameEvent> events{{next + 300, 0, EventSource::Limit1, EventKind::Rising, 2.5, 2.5, ""}};
      if (mark) events.push_back({next - 1, 0, EventSource::Mark, EventKind::Mark, NAN, 0, "m"});
      mark = false;
      TapFrame frame;
      frame.Volts = volts.data();
      frame.Scans = 1024;
      frame.FirstScan = next;
      frame.SourceFirstScan = source;
      frame.Events = events;
      feed.Offer(frame);
      ++offered;
      // Without the event loop: the window's own redraws come only where the test asks.
      ASSERT_TRUE(Within([&] { return feed.Taken() >= offered; }));
      next += 1024;
      if (source >= 0) source += 1024;
    }
  }
  // What the window shows of its plot: the backing store as the paints due have left it.
  QImage Shown() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    const QRect plot(scope->TimePlot()->mapTo(scope.get(), QPoint()), scope->TimePlot()->size());
    QPaintDevice* store = scope->backingStore()->paintDevice();
    return store->devType() == QInternal::Image ? static_cast<QImage*>(store)->copy(plot) : QImage();
  }
  // The same plot worked out anew from the feed and painted whole (the same span again has the
  // window draw everything).
  QImage Anew() {
    scope->SetSpan(scope->SpanSeconds());
    scope->Redraw();
    scope->TimePlot()->repaint();
    return Shown();
  }
};

// Pixels that differ between two pictures of the same size, for the failure message.
std::string Differences(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return "sizes differ";
  int count = 0;
  QPoint first;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y) && count++ == 0) first = QPoint(x, y);
  return std::to_string(count) + " pixels, the first at " + std::to_string(first.x()) + "," + std::to_string(first.y());
}

// A live redraw moves what is drawn and paints only the newest columns: what it shows must be
// what the plot worked out anew and painted whole shows, after whatever came between two
// redraws.
TEST_F(ScopeOnFeed, AScrolledPictureIsTheWholePaintsPixelForPixel) {
  const struct {
    const char* what;
    std::function<void(ScopeOnFeed&)> step;
  } steps[] = {
      {"three frames", [](ScopeOnFeed& t) { t.Frames(3); }},
      {"a frame, and a redraw not yet painted", [](ScopeOnFeed& t) {
         t.Frames(1);
         t.scope->Redraw();
         t.Frames(2);
       }},
      {"a gap of skipped frames", [](ScopeOnFeed& t) {
         t.next += 5 * 1024;
         t.Frames(1);
       }},
      {"paused, panned, live again", [](ScopeOnFeed& t) {
         t.scope->SetPaused(true);
         t.scope->PanBy(-0.1);
         t.scope->Redraw();
         t.Frames(2);
         t.scope->Redraw();
         t.scope->SetPaused(false);
         t.Frames(1);
       }},
      {"a shorter span", [](ScopeOnFeed& t) {
         t.scope->SetSpan(0.5);
         t.Frames(1);
       }},
      {"the 2 s span", [](ScopeOnFeed& t) {
         t.scope->SetSpan(2);
         t.Frames(2);
       }},
      {"resized", [](ScopeOnFeed& t) {
         t.scope->resize(900, 700);
         t.Frames(1);
       }},
      {"a replay's seek back, then on past where it was", [](ScopeOnFeed& t) {
         const int64_t end = t.feed.Look().endScan;
         t.Frames(1, 0);
         t.Frames(static_cast<int>(end / 1024), 1024);
       }},
      {"a new run as long as the last", [](ScopeOnFeed& t) {
         const int64_t end = t.next;
         t.feed.BeginRun(t.shape);
         t.next = 0;
         t.offset = 5555;
         t.Frames(static_cast<int>(end / 1024) + 1);
       }},
      {"three marks, their labels in three rows", [](ScopeOnFeed& t) {
         for (int i = 0; i < 3; ++i) {
           t.mark = true;
           t.Frames(1);
         }
       }},
      {"a volt axis scaled to what it shows (last: it redraws everything while it rescales)", [](ScopeOnFeed& t) {
         t.scope->findChild<QCheckBox*>("scopeAuto2")->setChecked(true);
         t.Frames(1);
         t.scope->Redraw();
         t.Shown();
         t.amplitude = 3;
         t.Frames(2);
       }},
  };
  Frames(40);
  scope->Redraw();
  Shown();
  bool scrolled = false;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The step, then frames as they come, each redrawn by moving the picture if it can.
    for (int round = 0; round < 3; ++round) {
      if (round == 0)
        s.step(*this);
      else
        Frames(1);
      scope->Redraw();
      scrolled |= scope->Scrolled() > 0;
      const QImage shown = Shown();
      const QImage anew = Anew();
      ASSERT_EQ(shown, anew) << round << ": " << Differences(shown, anew);
    }
  }
  EXPECT_TRUE(scrolled);
}

// The window replaying a file of `channels` channels at 1000 scans/s (the fake board numbering
// its frames as a file's), the Scope open, `frames` frames taken by the Scope.
struct ScopeReplay {
  FakeDriver driver;
  KxDriverApi api;
  TempDir dir;
  std::unique_ptr<TForm1> form;
  ScopeWindow* scope = nullptr;

  ScopeReplay(int32_t channels, int frames) {
    driver.countFrames = true;
    api = driver.Api();
    g_lib = {};
    form = std::make_unique<TForm1>(api, 0);
    form->ReplayFrom(FakeReplayApi(), KxReplayInfo{channels, 1024, 1000, 8 * 1024, 8}, dir / "file.wav");
    form->show();
    form->OpenScope();
    scope = form->Scope();
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    EXPECT_TRUE(WaitUntil([&] { return driver.CountOf("KxStartInput") >= 1; }));
    for (int i = 0; i < frames; ++i) driver.Fire(0x20);
    EXPECT_TRUE(WaitUntil([&] { return form->ScopeData().Taken() >= static_cast<uint64_t>(frames); }));
    scope->Redraw();
  }
  ~ScopeReplay() { QTest::mouseClick(form->Button2, Qt::LeftButton); }
};

// A replayed file shows its own channels at its own rate: the time axis of a 1000 scans/s file
// reads its seconds, not the board's.
TEST_F(FirstStart, AReplayedFilesChannelsAndRateSetTheLanesAndTheTimeAxis) {
  ScopeReplay replay(2, 3);
  QCustomPlot* plot = replay.scope->TimePlot();
  ASSERT_EQ(plot->axisRectCount(), 3);
  EXPECT_EQ(plot->axisRect(2)->axis(QCPAxis::atLeft)->label(), "AI1 (V)");
  const QCPRange time = plot->axisRect(2)->axis(QCPAxis::atBottom)->range();
  EXPECT_DOUBLE_EQ(time.upper, 3.072);
  EXPECT_DOUBLE_EQ(time.lower, 2.072);
  EXPECT_EQ(plot->axisRect(2)->axis(QCPAxis::atBottom)->label(), "Time (s from the file's start)");
}

// A file of one channel: one lane, and a status line that reads as English.
TEST_F(FirstStart, AOneChannelFileShowsOneLaneAndSaysOneChannel) {
  ScopeReplay replay(1, 1);
  EXPECT_EQ(replay.scope->TimePlot()->axisRectCount(), 2);  // the events' strip and AI0
  const QString status = replay.scope->findChild<QLabel*>("scopeStatus")->text();
  EXPECT_TRUE(status.contains(QString::fromUtf8("1 channel  \u00b7")) && !status.contains("1 channels"))
      << status.toStdString();
}

// No board: the Scope shows the simulation's three traces.
TEST_F(FirstStart, TheSimulationShowsItsThreeTraces) {
  FakeDriver driver;
  driver.adapterCount = 0;
  const KxDriverApi api = driver.Api();
  TForm1 form(api, 0);
  form.show();
  form.OpenScope();
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return form.ScopeData().Taken() >= 2; }));
  form.Scope()->Redraw();
  EXPECT_THAT(form.ScopeData().Look().names, ::testing::ElementsAre("Sim 1", "Sim 2", "Sim 3"));
  EXPECT_EQ(form.Scope()->TimePlot()->axisRectCount(), 4);
  QTest::mouseClick(form.Button2, Qt::LeftButton);
}

TEST_F(FirstStart, SizeSpanChannelsAndScaleAreKeptBetweenStarts) {
  {
    FakeDriver driver;
    const KxDriverApi api = driver.Api();
    TForm1 form(api, 0);
    form.OpenScope();
    ScopeWindow* scope = form.Scope();
    scope->resize(900, 650);
    scope->SetSpan(0.05);
    scope->findChild<QCheckBox*>("scopeShow3")->setChecked(false);
    scope->findChild<QCheckBox*>("scopeAuto1")->setChecked(true);
  }  // the program ends with the Scope open
  FakeDriver driver;
  const KxDriverApi api = driver.Api();
  TForm1 form(api, 0);
  form.OpenScope();
  ScopeWindow* scope = form.Scope();
  EXPECT_EQ(scope->size(), QSize(900, 650));
  EXPECT_DOUBLE_EQ(scope->SpanSeconds(), 0.05);
  EXPECT_EQ(scope->findChild<QComboBox*>("scopeSpan")->currentText(), "50 ms");
  EXPECT_FALSE(scope->findChild<QCheckBox*>("scopeShow3")->isChecked());
  EXPECT_TRUE(scope->findChild<QCheckBox*>("scopeAuto1")->isChecked());
  EXPECT_TRUE(scope->findChild<QCheckBox*>("scopeShow2")->isChecked());
}


// A hand-edited settings file: a value the window cannot take loads its default, and a run
// still draws (a span that is not a number would leave every lane empty, a mask that is not
// a number would hide every channel).
TEST_F(FirstStart, GarbageInTheSettingsFileLoadsTheDefaultsAndTheRunStillDraws) {
  const struct {
    const char* span;
    const char* shown;
  } cases[] = {{"nan", "0xff"}, {"-nan", "lots"}, {"inf", ""}, {"-1", "-"}, {"thirty", "255"}, {"1e999", "1.5"}};
  const std::filesystem::path ini = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "kestrix-ain" / "scope.ini";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.span) + " / " + c.shown);
    std::filesystem::create_directories(ini.parent_path());
    {
      std::ofstream out(ini);
      out << "[scope]\nspan=" << c.span << "\nshown=" << c.shown << "\n";
    }
    FakeDriver driver;
    const KxDriverApi api = driver.Api();
    TForm1 form(api, 0);
    form.show();
    form.OpenScope();
    ScopeWindow* scope = form.Scope();
    EXPECT_DOUBLE_EQ(scope->SpanSeconds(), ScopeWindow::kDefaultSpan);
    EXPECT_EQ(scope->findChild<QComboBox*>("scopeSpan")->currentText(), "1 s");
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return form.RunSession().RunInProgress(); }));
    driver.Fire(0x20);
    ASSERT_TRUE(WaitUntil([&] { return form.ScopeData().Taken() >= 1; }));
    scope->Redraw();
    ASSERT_EQ(scope->TimePlot()->axisRectCount(), 9);  // the events' strip and every channel
    const std::vector<ColumnRange>* columns = scope->DrawnColumns(0);
    ASSERT_NE(columns, nullptr);
    EXPECT_TRUE(std::any_of(columns->begin(), columns->end(), [](const ColumnRange& r) { return !r.Empty(); }));
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    scope->close();
  }
}

}  // namespace
