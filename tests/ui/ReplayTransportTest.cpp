// SPDX-License-Identifier: GPL-3.0-or-later
// The replay's transport bar and keys against a stand-in for the replay library: what each
// control and key asks of it, and what the bar shows of where the replay stands.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QWidget>

#include <string>
#include <tuple>

#include "Clock.h"
#include "ReplaySource.h"
#include "ReplayTransport.h"

namespace {

// The library's side: where it stands and what it was last told.
struct Library {
  uint64_t position = 0;
  double speed = 1;
  int playing = 1;
  std::string error;
  uint64_t openFrames = 0;  // what the next open finds: 0 for a file it refuses
  double reached = -1;      // the speed reached; below 0: nothing to tell
  uint64_t taken = 0;       // the last frame handed out
} g_lib;

KxReplayApi FakeApi() {
  KxReplayApi api;
  api.KxReplayOpen = [](const char*, KxReplayInfo* info, char* message, int32_t size) -> uint32_t {
    if (g_lib.openFrames == 0) {
      std::snprintf(message, static_cast<size_t>(size), "not today");
      return 0;
    }
    *info = KxReplayInfo{1, 1024, 1024, g_lib.openFrames * 1024, g_lib.openFrames};
    g_lib.position = 0;
    g_lib.speed = 1;
    g_lib.playing = 1;
    return 1;
  };
  api.KxReplaySetPlaying = [](int32_t p) -> uint32_t {
    g_lib.playing = p;
    return 1;
  };
  api.KxReplaySetSpeed = [](double s) -> uint32_t {
    if (!(s == 0 || (s >= 0.25 && s <= 16))) return 0;
    g_lib.speed = s;
    return 1;
  };
  api.KxReplaySeek = [](uint64_t f) -> uint32_t {
    g_lib.position = f;
    return 1;
  };
  api.KxReplayGetPosition = [](uint64_t* f) -> uint32_t {
    *f = g_lib.position;
    return 1;
  };
  api.KxReplayGetFrameTaken = [](uint64_t* f) -> uint32_t {
    *f = g_lib.taken;
    return 1;
  };
  api.KxReplayGetSpeedReached = [](double* s) -> uint32_t {
    if (g_lib.reached < 0) return 0;
    *s = g_lib.reached;
    return 1;
  };
  api.KxReplayGetError = [](char* m, int32_t size) -> uint32_t {
    std::snprintf(m, static_cast<size_t>(size), "%s", g_lib.error.c_str());
    return 1;
  };
  return api;
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lib = {};
    // 60 s of 8 channels at 34375 scans/s: 2015 frames of 1024 (the last one short).
    info_.Channels = 8;
    info_.ScansPerFrame = 1024;
    info_.ScanRate = 34375;
    info_.Scans = 34375 * 60;
    info_.Frames = 2015;
    window_.resize(800, 600);
    src_ = new ReplaySource(FakeApi(), info_, "/data/take.wav", &window_);
    bar_ = new ReplayTransport(*src_, &window_, clock_);
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }
  template <class T>
  T* Find(const char* name) {
    return bar_->findChild<T*>(name);
  }
  void Key(int key) {
    QTest::keyClick(&window_, static_cast<Qt::Key>(key));
    QApplication::processEvents();
  }
  // With no frames drawn, the bar looks up the position twice a second.
  QString Shown() {
    clock_.Advance(std::chrono::milliseconds(600));
    bar_->Poll();
    return Find<QLabel>("ReplayPosition")->text();
  }

  KxReplayInfo info_{};
  ManualClock clock_;
  QWidget window_;
  ReplaySource* src_ = nullptr;
  ReplayTransport* bar_ = nullptr;
};

TEST_F(Transport, KeysPlayPauseStepAndJumpAsTheBarSays) {
  EXPECT_EQ(Shown(), "00:00.0 / 01:00.0   frame 0 of 2015");
  src_->SetRunning(true);  // a run plays the file
  Key(Qt::Key_Space);
  EXPECT_EQ(g_lib.playing, 0);
  EXPECT_EQ(Find<QPushButton>("ReplayPlay")->text(), "Play");
  Key(Qt::Key_Space);
  EXPECT_EQ(g_lib.playing, 1);
  EXPECT_EQ(Find<QPushButton>("ReplayPlay")->text(), "Pause");
  Key(Qt::Key_Right);  // 5 s: 167.8 frames, to the nearest
  EXPECT_EQ(g_lib.position, 168u);
  Key(Qt::Key_Right);
  Key(Qt::Key_Left);
  EXPECT_EQ(g_lib.position, 168u);
  Key(Qt::Key_Left);
  Key(Qt::Key_Left);  // not before the start
  EXPECT_EQ(g_lib.position, 0u);
  Key(Qt::Key_End);
  EXPECT_EQ(g_lib.position, 2015u);
  EXPECT_EQ(Shown(), "01:00.0 / 01:00.0   frame 2015 of 2015");
  Key(Qt::Key_Right);  // not past the end
  EXPECT_EQ(g_lib.position, 2015u);
  Key(Qt::Key_Home);
  EXPECT_EQ(g_lib.position, 0u);
}

TEST_F(Transport, TheSliderFollowsThePositionAndSeeksWhereItIsLetGo) {
  auto* slider = Find<QSlider>("ReplaySlider");
  EXPECT_EQ(slider->maximum(), 2015);
  g_lib.position = 1000;  // played on
  EXPECT_EQ(Shown(), "00:29.7 / 01:00.0   frame 1000 of 2015");
  EXPECT_EQ(slider->value(), 1000);
  // A drag shows where it would go and seeks only when let go.
  slider->setSliderDown(true);
  slider->setSliderPosition(500);
  EXPECT_EQ(g_lib.position, 1000u);
  EXPECT_EQ(Find<QLabel>("ReplayPosition")->text(), "00:14.8 / 01:00.0   frame 500 of 2015");
  slider->setSliderDown(false);
  EXPECT_EQ(g_lib.position, 500u);
  // A click on the groove (a page) seeks at once.
  slider->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(g_lib.position, 668u);
}

TEST_F(Transport, WhileFramesAreDrawnTheBarMovesWithThemTwiceASecond) {
  auto label = [&] { return Find<QLabel>("ReplayPosition")->text(); };
  clock_.Advance(std::chrono::milliseconds(600));
  g_lib.position = 700;
  bar_->FrameDrawn();  // due: shown with this frame, not at the timer's next tick
  EXPECT_EQ(label(), "00:20.8 / 01:00.0   frame 700 of 2015");
  g_lib.position = 701;
  bar_->FrameDrawn();  // too soon after the last change: the bar stays
  EXPECT_EQ(label(), "00:20.8 / 01:00.0   frame 700 of 2015");
  // The frames stop (the file's end, a pause): the timer's tick shows nothing new until half a
  // second has passed without one, then where the replay stopped.
  clock_.Advance(std::chrono::milliseconds(400));
  bar_->Poll();
  EXPECT_EQ(label(), "00:20.8 / 01:00.0   frame 700 of 2015");
  clock_.Advance(std::chrono::milliseconds(100));
  bar_->Poll();
  EXPECT_EQ(label(), "00:20.8 / 01:00.0   frame 701 of 2015");
}

// The speed reached shows beside the speed asked as fast as possible, and at a set speed only
// when the replay falls short of it; with nothing measured it is not there.
TEST_F(Transport, TheSpeedReachedShowsWhenItTellsSomething) {
  std::string why;
  auto shown = [&] {
    clock_.Advance(std::chrono::milliseconds(600));  // the bar looks it up with the position
    bar_->Poll();
    auto* label = Find<QLabel>("ReplayReached");
    return label->isVisible() ? label->text() : QString("(hidden)");
  };
  const std::tuple<double, double, const char*> cases[] = {
      {4, -1, "(hidden)"},          // nothing measured: no run plays
      {4, 3.9, "(hidden)"},         // near enough to the speed asked
      {4, 2.54, "reached 2.5x"},    // fell short
      {0, 38.46, "reached 38.5x"},  // as fast as possible: what that is
      {0, -1, "(hidden)"},
  };
  for (const auto& [speed, reached, text] : cases) {
    SCOPED_TRACE(std::to_string(speed) + " " + std::to_string(reached));
    ASSERT_TRUE(src_->SetSpeed(speed, why)) << why;
    g_lib.reached = reached;
    EXPECT_EQ(shown(), text);
  }
}

TEST_F(Transport, SpeedLoopAndScriptsSeeTheSameState) {
  auto* speed = Find<QComboBox>("ReplaySpeed");
  EXPECT_EQ(speed->currentText(), "1x");
  speed->setCurrentIndex(6);
  emit speed->activated(6);
  EXPECT_EQ(g_lib.speed, 16);
  speed->setCurrentIndex(7);
  emit speed->activated(7);
  EXPECT_EQ(g_lib.speed, 0);  // as fast as possible
  std::string why;
  EXPECT_FALSE(src_->SetSpeed(20, why));
  EXPECT_EQ(why, "speed must be from 0.25 to 16, or 0 for as fast as possible");
  EXPECT_TRUE(src_->SetSpeed(3, why));  // not in the list: shown as it is
  EXPECT_EQ(speed->placeholderText(), "3x");
  EXPECT_FALSE(src_->Seek(2016, why));
  EXPECT_EQ(why, "frame 2016 is past the file's end (2015 frames)");
  Find<QCheckBox>("ReplayLoop")->click();
  const ControlStatus::Replay s = src_->Status();
  EXPECT_EQ(s.File, "take.wav");
  EXPECT_EQ(s.Frames, 2015u);
  EXPECT_DOUBLE_EQ(s.Seconds, 60.0);
  EXPECT_EQ(s.Speed, 3);
  EXPECT_TRUE(s.Loop);
  EXPECT_FALSE(s.Playing);  // no run plays the file
  EXPECT_FALSE(s.SpeedReached);  // nothing measured
  g_lib.reached = 2.5;
  EXPECT_EQ(src_->Status().SpeedReached, 2.5);
  EXPECT_EQ(src_->SpeedReached(), 2.5);
  // A frame number past 32 bits, whole; one the library does not know stays as given.
  g_lib.taken = 4294967300;
  EXPECT_EQ(src_->FrameTaken(4), 4294967300u);
  EXPECT_EQ(src_->FrameTaken(5), 5u);
  // A file that cannot be opened changes nothing.
  EXPECT_FALSE(src_->Open("/data/other.wav", why));
  EXPECT_EQ(why, "not today");
  EXPECT_EQ(src_->FileName(), "take.wav");
  // The run's end in the library's words.
  EXPECT_EQ(src_->EndedBy(KX_EVENT_HALTED), kReplayFinished);
  EXPECT_EQ(src_->LastEnd(), ReplayEnd::Finished);  // the end as a value, for the session
  g_lib.error = "/data/take.wav: it shrank while it was replayed";
  EXPECT_EQ(src_->EndedBy(KX_EVENT_FAULT), "Replay ended: /data/take.wav: it shrank while it was replayed");
  EXPECT_EQ(src_->LastEnd(), ReplayEnd::Unreadable);
  EXPECT_EQ(src_->EndedBy(KX_EVENT_OVERRUN), "");
}

TEST_F(Transport, AnotherFileOpensAtItsStartKeepingTheSpeedAndPause) {
  g_lib.position = 1500;
  src_->SetRunning(true);
  Key(Qt::Key_Space);  // paused
  src_->SetRunning(false);
  std::string why;
  ASSERT_TRUE(src_->SetSpeed(4, why));
  g_lib.openFrames = 100;  // a shorter file: the slider's range shrinks below where it stood
  ASSERT_TRUE(src_->Open("/data/short.wav", why)) << why;
  EXPECT_EQ(g_lib.position, 0u);
  EXPECT_EQ(g_lib.speed, 4);
  EXPECT_EQ(g_lib.playing, 0);
  EXPECT_EQ(Find<QSlider>("ReplaySlider")->maximum(), 100);
  EXPECT_EQ(Shown(), "00:00.0 / 01:40.0   frame 0 of 100");
  EXPECT_EQ(src_->FileName(), "short.wav");
}

// The button and status say what is so: "Pause" and playing only while a run plays the file.
// Play with no run asks the window for one; a paused run that plays again says so (its
// "Update Interval" starts anew).
TEST_F(Transport, PlayAndPauseShowWhatIsSo) {
  auto* play = Find<QPushButton>("ReplayPlay");
  QSignalSpy runWanted(src_, &ReplaySource::RunWanted);
  QSignalSpy resumed(src_, &ReplaySource::Resumed);
  EXPECT_EQ(play->text().toStdString(), "Play");
  EXPECT_FALSE(src_->Status().Playing);
  src_->SetPlaying(true);  // a script's "play" with no run: still nothing plays
  EXPECT_EQ(play->text().toStdString(), "Play");
  EXPECT_FALSE(src_->Status().Playing);
  EXPECT_EQ(runWanted.count(), 0);
  play->click();
  EXPECT_EQ(runWanted.count(), 1);
  EXPECT_EQ(g_lib.playing, 1);
  src_->SetRunning(true);  // the window's run began
  EXPECT_EQ(play->text().toStdString(), "Pause");
  EXPECT_TRUE(src_->Status().Playing);
  play->click();
  EXPECT_EQ(g_lib.playing, 0);
  EXPECT_EQ(play->text().toStdString(), "Play");
  EXPECT_FALSE(src_->Status().Playing);
  EXPECT_EQ(resumed.count(), 0);
  play->click();
  EXPECT_EQ(g_lib.playing, 1);
  EXPECT_EQ(resumed.count(), 1);
  EXPECT_EQ(runWanted.count(), 1);
  src_->SetRunning(false);  // the run ended
  EXPECT_EQ(play->text().toStdString(), "Play");
  EXPECT_FALSE(src_->Status().Playing);
  // Paused between runs: the next run begins paused, and nothing says it plays.
  src_->SetPlaying(false);
  src_->SetRunning(true);
  EXPECT_EQ(play->text().toStdString(), "Play");
  EXPECT_EQ(g_lib.playing, 0);
  EXPECT_EQ(resumed.count(), 1);
}

// The keys act whichever control has the focus (the log keeps it after a click), but a text
// field keeps the keys it types with, and another window's text too.
TEST_F(Transport, KeysActWhicheverControlHasTheFocus) {
  src_->SetRunning(true);
  auto* log = new QPlainTextEdit(&window_);  // as the window's log: editable, but only shows lines
  auto* button = new QPushButton("Run", &window_);
  auto* field = new QLineEdit(&window_);
  QWidget other;
  auto* notes = new QPlainTextEdit(&other);
  struct Case {
    const char* holder;
    QWidget* widget;
    bool acts;
  };
  const Case cases[] = {
      {"the log", log, true},
      {"a button", button, true},
      {"the slider", Find<QSlider>("ReplaySlider"), true},
      {"the speed box", Find<QComboBox>("ReplaySpeed"), true},
      {"the play button", Find<QPushButton>("ReplayPlay"), true},
      {"a text field", field, false},
      {"another window's text", notes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    g_lib.position = 1000;
    g_lib.playing = 1;
    src_->SetPlaying(true);
    auto key = [&](Qt::Key k) {
      QTest::keyClick(c.widget, k);
      QApplication::processEvents();
    };
    key(Qt::Key_Right);
    EXPECT_EQ(g_lib.position, c.acts ? 1168u : 1000u);
    key(Qt::Key_Left);
    key(Qt::Key_Left);
    EXPECT_EQ(g_lib.position, c.acts ? 832u : 1000u);
    key(Qt::Key_End);
    EXPECT_EQ(g_lib.position, c.acts ? 2015u : 1000u);
    key(Qt::Key_Home);
    EXPECT_EQ(g_lib.position, c.acts ? 0u : 1000u);
    key(Qt::Key_Space);
    EXPECT_EQ(g_lib.playing, c.acts ? 0 : 1);
  }
  // A key with a modifier is not the transport's.
  g_lib.position = 1000;
  QTest::keyClick(log, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(g_lib.position, 1000u);
  // What the field typed reached it.
  EXPECT_EQ(field->text().toStdString(), " ");
}

}  // namespace
