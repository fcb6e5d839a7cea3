// SPDX-License-Identifier: GPL-3.0-or-later
// The window replaying, on the in-process fake driver with a stand-in for the replay library's
// own calls: the transport bar follows the runs, its keys reach it from the log, a pause is
// not counted in "Update Interval", and a looping replay that records is paced.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <filesystem>
#include <memory>

#include "FakeDriver.h"
#include "FakeReplayApi.h"
#include "LoopPassPace.h"
#include "RecordingFiles.h"
#include "ReplaySource.h"
#include "ReplayTransport.h"
#include "TForm1.h"
#include "Wait.h"

using namespace std::chrono_literals;

namespace {

struct ReplayForm : ::testing::Test {
  FakeDriver driver;
  KxDriverApi api = driver.Api();
  TempDir dir;
  std::unique_ptr<TForm1> form = std::make_unique<TForm1>(api, 0);
  ReplayTransport* bar = nullptr;
  QPushButton* play = nullptr;

  void SetUp() override {
    g_lib = {};
    // A short file: 5 frames of 1024 scans of 8 channels at 34375 scans/s.
    form->ReplayFrom(FakeReplayApi(), KxReplayInfo{8, 1024, 34375, 5 * 1024, 5}, dir / "take.wav");
    bar = form->Replay();
    play = bar->findChild<QPushButton*>("ReplayPlay");
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  }

  QStringList Log() const { return form->Memo1->toPlainText().split('\n'); }
  int Count(const QString& line) const { return static_cast<int>(Log().count(line)); }
  int CountPrefix(const QString& prefix) const {
    int n = 0;
    for (const QString& line : Log()) n += line.startsWith(prefix) ? 1 : 0;
    return n;
  }
  // `n` frames more of the run in progress, taken by the worker.
  void Frames(uint64_t n) {
    const uint64_t to = form->RunSession().Snapshot().Frames + n;
    for (uint64_t i = 0; i < n; ++i) driver.Fire(KX_EVENT_FRAME_READY);
    ASSERT_TRUE(WaitUntil([&] { return form->RunSession().Snapshot().Frames == to; }));
  }
  // The file's end: the run ends by itself.
  void Finish(int runs) {
    driver.Fire(KX_EVENT_HALTED);
    ASSERT_TRUE(WaitUntil([&] { return Count("Acquisition stopped") == runs; }));
  }
  // The `n`th run has started its input (the window's event loop runs meanwhile).
  bool Started(int n) {
    return WaitUntil([&] { return driver.CountOf("KxStartInput") >= n; }, 10s);
  }
  int Files() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      n += entry.path().extension() == ".wav" ? 1 : 0;
    return n;
  }
};

// Play with no run runs; the button says "Pause" only while the run plays; the keys reach the
// bar from the log, which holds the focus after a click; and the pause is no frame time.
TEST_F(ReplayForm, PlayRunsThePauseIsNotFrameTimeAndTheKeysWorkFromTheLog) {
  EXPECT_EQ(play->text().toStdString(), "Play");
  play->click();
  ASSERT_TRUE(Started(1));
  EXPECT_FALSE(form->Button1->isEnabled());
  EXPECT_EQ(play->text().toStdString(), "Pause");
  EXPECT_TRUE(form->RunSession().Replay()->Status().Playing);
  ASSERT_NO_FATAL_FAILURE(Frames(40));

  QTest::mouseClick(form->Memo1->viewport(), Qt::LeftButton);
  ASSERT_TRUE(form->Memo1->hasFocus());
  const QString logBefore = form->Memo1->toPlainText();
  QTest::keyClick(form->Memo1, Qt::Key_Space);
  EXPECT_EQ(g_lib.playing, 0);
  EXPECT_EQ(play->text().toStdString(), "Play");
  EXPECT_FALSE(form->RunSession().Replay()->Status().Playing);
  QTest::keyClick(form->Memo1, Qt::Key_Space);  // plays again
  EXPECT_EQ(g_lib.playing, 1);
  EXPECT_EQ(form->Memo1->toPlainText(), logBefore);  // nothing typed into the log

  // 30 frames measured from the first after the pause: frame 71, not 60 and 90.
  ASSERT_NO_FATAL_FAILURE(Frames(50));
  form->Button2Click();
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
  EXPECT_EQ(CountPrefix("Update Interval: "), 2);
  EXPECT_EQ(play->text().toStdString(), "Play");
  EXPECT_FALSE(form->RunSession().Replay()->Status().Playing);
}

// Each pass of a looping replay that records is a file of its own: passes begin at most once
// a second by the window's clock, the log says why once, and Stop cancels a pass that waits.
// Passes that are not recorded follow each other at once.
TEST_F(ReplayForm, ALoopingReplayThatRecordsStartsAPassAtMostOnceASecond) {
  uint32_t now = 0xFFFFFE00u;  // across the tick count's wrap
  form->RunSession().SetTickCount([&] { return now; });
  form->RunSession().RecordTo(dir / "pass");
  form->RunSession().Replay()->SetLoop(true);
  const QString told = "Loop: each pass records a new file, so passes start at most once a second";

  form->Button1Click();
  ASSERT_TRUE(Started(1));
  ASSERT_NO_FATAL_FAILURE(Frames(2));
  ASSERT_NO_FATAL_FAILURE(Finish(1));
  ASSERT_TRUE(WaitUntil([&] { return Count(told) == 1; }));
  // The pass waits as a Run does: Stop could cancel it; the bar says where it will record.
  EXPECT_FALSE(form->Button1->isEnabled());
  EXPECT_TRUE(form->Button2->isEnabled());
  EXPECT_EQ(form->StatusBar1->currentMessage().toStdString(), "Next run records to pass-2.wav");
  EXPECT_EQ(driver.CountOf("KxStartInput"), 1);
  EXPECT_EQ(Files(), 1);

  now += 1000;  // the second is up
  ASSERT_TRUE(Started(2));
  ASSERT_NO_FATAL_FAILURE(Frames(2));
  ASSERT_NO_FATAL_FAILURE(Finish(2));
  // The third pass waits (the buttons alone would read the same while the second still ends).
  ASSERT_TRUE(WaitUntil([&] { return form->RunSession().LastRunStart() == RunStart::Pending; }));
  EXPECT_TRUE(form->Button2->isEnabled());
  EXPECT_FALSE(form->Button1->isEnabled());
  EXPECT_EQ(Count(told), 1);  // said once a loop
  form->Button2Click();       // Stop, while the third pass waits
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_EQ(form->RunSession().LastRunStart(), RunStart::Failed);
  EXPECT_EQ(Files(), 2);

  // Not recorded, a pass follows the last at once, whatever the clock says.
  form->RunSession().RecordNextRunsTo({});
  form->Button1Click();
  ASSERT_TRUE(Started(3));
  ASSERT_NO_FATAL_FAILURE(Finish(3));
  ASSERT_TRUE(Started(4));
  form->RunSession().Replay()->SetLoop(false);
  ASSERT_NO_FATAL_FAILURE(Finish(4));
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
  EXPECT_EQ(Count(told), 1);
  EXPECT_EQ(Files(), 2);
  EXPECT_EQ(driver.CountOf("KxStartInput"), 4);
}

TEST(LoopPassPace, APassWaitsForTheRestOfTheSecondSinceTheLastRunBegan) {
  struct Case {
    uint32_t began;
    uint32_t due;
    uint32_t wait;
  };
  const Case cases[] = {
      {1000, 1000, 1000}, {1000, 1200, 800}, {1000, 1999, 1}, {1000, 2000, 0},
      {1000, 60000, 0},   {0xFFFFFF00u, 0x000000F0u, 504},  // 496 ms, across the count's wrap
  };
  for (const Case& c : cases) {
    LoopPassPace pace;
    EXPECT_EQ(pace.Wait(c.due), 0u) << "no run has begun";
    pace.Began(c.began);
    EXPECT_EQ(pace.Wait(c.due), c.wait) << c.began << " " << c.due;
  }
}

}  // namespace
