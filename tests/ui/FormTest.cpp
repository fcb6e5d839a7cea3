// SPDX-License-Identifier: GPL-3.0-or-later
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <memory>
#include <utility>
#include <vector>

#include "FakeDriver.h"
#include "NumberFormat.h"
#include "LineServer.h"
#include "TForm1.h"
#include "TKestrixThread.h"
#include "TiPlot.h"
#include "TiSwitchLed.h"
#include "Wait.h"

using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

// Drives the main window by mouse clicks and key presses over an in-process fake driver, and reads
// the outcome from its widgets, its log and the counts of driver calls. The board tests share one
// path: Button1 runs, the test waits for KxStartInput and usually fires driver events, then
// Button2 stops and the test looks for Button1 to be enabled again, the sign that the board is
// released. The driver is declared before the form and so outlives it, which matters because
// destroying a form mid-run still calls the driver. The parameterised tests at the end put several
// command sequences through the same closing checks.
struct FormFixture : ::testing::Test {
  FakeDriver driver;
  KxDriverApi api = driver.Api();
  std::unique_ptr<TForm1> form = std::make_unique<TForm1>(api, 0);

  // Entry 0 is the server's port line, so a run's own lines begin at entry 1.
  QStringList Log() const { return form->Memo1->toPlainText().split('\n'); }
  int Count(const QString& line) const { return static_cast<int>(Log().count(line)); }
  // Matches whole lines and counts from the form's construction. Waiting for a repeat therefore
  // needs n = 2, as n = 1 would be met at once by the earlier line.
  bool WaitFor(const QString& line, int n = 1) {
    return WaitUntil([&] { return Count(line) >= n; });
  }
  void Click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
};

TEST_F(FormFixture, DesignedLayoutAndFirstLine) {
  EXPECT_EQ(form->windowTitle(), "Kestrix Analog Input");
  EXPECT_EQ(form->size(), QSize(802, 645));
  struct Place {
    QWidget* w;
    QRect r;
  } places[] = {{form->Button1, {0, 571, 75, 25}},  {form->Memo1, {81, 573, 528, 47}},
                {form->Button2, {0, 595, 75, 25}},  {form->iPlot1, {62, 24, 513, 125}},
                {form->iPlot2, {62, 144, 513, 125}}, {form->iPlot3, {62, 264, 513, 125}},
                {form->iSwitchLed1, {0, 24, 56, 33}}, {form->StatusBar1, {0, 626, 802, 19}}};
  for (const Place& p : places) {
    SCOPED_TRACE(p.w->objectName().toStdString());
    EXPECT_EQ(p.w->geometry(), p.r);
  }
  EXPECT_EQ(form->Button1->text(), "Run");
  EXPECT_EQ(form->Button2->text(), "Stop");
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_FALSE(form->Button2->isEnabled());
  QStringList items;
  QList<int> values;
  for (int i = 0; i < form->iModeComboBox1->count(); ++i) {
    items << form->iModeComboBox1->itemText(i);
    values << form->iModeComboBox1->itemData(i).toInt();
  }
  EXPECT_EQ(items, QStringList({"0", "1", "2", "3", "4", "5", "6", "7"}));
  // Entries 5 and 6 yield 0, not their own index. toInt() returns 0 for a stored 0 and for an item
  // with no data alike.
  EXPECT_EQ(values, QList<int>({0, 1, 2, 3, 4, 0, 0, 7}));
  // Comparing the whole list also catches an extra line at start-up.
  EXPECT_EQ(Log(), QStringList{QString::fromStdString(
                       "TCP Server started on port: " + IntToStr(form->IdTCPServer1->DefaultPort()))});
}

TEST_F(FormFixture, OnlyTheStatusBarFollowsAResize) {
  form->show();
  std::vector<std::pair<QWidget*, QRect>> before;
  // Taken after show(), so that a move made by showing the window is not mistaken for an effect of
  // the resize.
  for (QWidget* w : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) before.emplace_back(w, w->geometry());
  const int barHeight = form->StatusBar1->height();
  form->resize(1000, 800);
  ASSERT_EQ(form->size(), QSize(1000, 800));
  // The status bar keeps to the bottom edge across the whole width; everything else stays put.
  EXPECT_EQ(form->StatusBar1->geometry(), QRect(0, form->height() - barHeight, form->width(), barHeight));
  for (const auto& [w, r] : before) {
    if (w == form->StatusBar1) continue;
    SCOPED_TRACE(w->objectName().toStdString());
    EXPECT_EQ(w->geometry(), r);
  }
}

TEST_F(FormFixture, TabMovesFocusInTheDesignedOrder) {
  form->show();
  // Qt reports a focus widget only while one of the application's windows is active, so the key
  // presses must wait for that.
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  // Replaces the start-up line with a known text, for the check at the end that Tab left the log
  // unchanged.
  form->Memo1->setPlainText("log");
  form->Button2->setEnabled(true);  // a disabled button is no tab stop; here both count
  // Tab from the last control comes round to the first.
  QWidget* expected[] = {form->Button1, form->Memo1,  form->Button2,        form->iPlot2,
                         form->iPlot3,  form->iPlot1, form->iModeComboBox1, form->iSwitchLed1,
                         form->Button1};
  auto focused = [] {
    return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "none";
  };
  form->Button1->setFocus();
  // Nine entries make eight key presses, since the first control is repeated at the end to close
  // the ring.
  for (size_t i = 0; i + 1 < std::size(expected); ++i) {
    ASSERT_EQ(focused(), expected[i]->objectName());
    QTest::keyClick(expected[i], Qt::Key_Tab);
    EXPECT_EQ(focused(), expected[i + 1]->objectName()) << "Tab from " << i;
  }
  EXPECT_EQ(form->Memo1->toPlainText(), "log");  // Tab in the log types nothing
}

TEST_F(FormFixture, WithoutABoardRunPlaysTheSimulationAndStopEndsIt) {
  // The failure is used up by one open call, so it is armed again before the second run below.
  driver.FailOn("KxDriverOpen");
  driver.adapterCount = 0;
  QSignalSpy ended(&form->RunSession(), &Session::WorkerRunEnded);
  Click(form->Button1);
  EXPECT_FALSE(form->Button1->isEnabled());
  EXPECT_TRUE(form->Button2->isEnabled());
  EXPECT_EQ(Log().at(1), "No adapters found");
  ASSERT_TRUE(WaitUntil([&] { return form->iPlot3->Channel(0)->Count() >= 2048; }));
  Click(form->Button2);
  EXPECT_TRUE(form->Button1->isEnabled());  // nothing to release: at once
  EXPECT_FALSE(form->Button2->isEnabled());
  ASSERT_TRUE(WaitFor("Acquisition stopped"));
  // Button1 is enabled before the worker has finished. Waiting for the reported end keeps the two
  // runs apart and their log lines in a fixed order.
  ASSERT_TRUE(WaitUntil([&] { return ended.count() == 1; }));
  EXPECT_EQ(driver.CountOf("KxDriverClose"), 0);

  // One wake-up, one "Acquisition stopped": the next run's lines follow it directly.
  driver.FailOn("KxDriverOpen");
  Click(form->Button1);
  ASSERT_TRUE(WaitFor("No adapters found", 2));
  Click(form->Button2);
  ASSERT_TRUE(WaitUntil([&] { return ended.count() == 2; }));
  EXPECT_EQ(Log().mid(1), QStringList({"No adapters found", "Acquisition stopped", "No adapters found",
                                       "Acquisition stopped"}));
}

TEST_F(FormFixture, StopDuringAFrameLoopReleasesTheBoardAfterTheLoopEnds) {
  Click(form->Button1);
  EXPECT_EQ(Log().at(1), "Initialized 1 board(s)");
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
  driver.Fire(0x20);
  ASSERT_TRUE(WaitUntil([&] { return form->iPlot1->Channel(0)->Count() == 1024; }));
  // iPlot1 and iPlot3 show the first channel of each scan as converted.
  EXPECT_EQ(form->iPlot1->Channel(0)->Y(1), FakeDriver::VoltsAt(8));
  // Samples are interleaved, 8 channels to a scan, so point i of the first channel is sample i *
  // 8: point 1 is sample 8 and point 1023 is sample 8184.
  EXPECT_EQ(form->iPlot3->Channel(0)->Y(1023), FakeDriver::VoltsAt(8184));

  Click(form->Button2);
  EXPECT_FALSE(form->Button2->isEnabled());
  EXPECT_FALSE(form->Button1->isEnabled());  // until the board is released
  // The click only asks the loop to end; input is stopped later, once it has. This check must stay
  // ahead of the wait below, which lets that happen.
  EXPECT_EQ(driver.CountOf("KxStopInput"), 0);
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
  EXPECT_EQ(Count("Acquisition stopped"), 1);
  EXPECT_EQ(driver.CountOf("KxStopInput"), 1);
  EXPECT_EQ(driver.CountOf("KxDriverClose"), 1);
  EXPECT_EQ(form->VoltsBuffer, nullptr);

  // A second run on the released board starts afresh.
  Click(form->Button1);
  // The driver's counts run on across runs, so the second start is call 2.
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 2));
  Click(form->Button2);
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
  EXPECT_EQ(driver.CountOf("KxDriverClose"), 2);
}

TEST_F(FormFixture, LoopThatEndedByItselfIsReleasedAtOnceByStop) {
  Click(form->Button1);
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
  QSignalSpy ended(&form->RunSession(), &Session::WorkerRunEnded);
  driver.Fire(0x4000);
  // The log line alone does not show that the window has handled the run's end, hence the second
  // wait below. Only after that can Stop be expected to release the board within the click.
  ASSERT_TRUE(WaitFor("Acquisition stopped"));
  EXPECT_EQ(driver.CountOf("KxStopInput"), 0);  // the board stays up until Stop
  ASSERT_TRUE(WaitUntil([&] { return ended.count() == 1; }));  // the end reached the window
  Click(form->Button2);
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_EQ(driver.CountOf("KxStopInput"), 1);
}

TEST_F(FormFixture, WorkerThatDiedIsReplacedOnTheNextRun) {
  // The fault strikes when the worker fetches events, so nothing fails until an event is fired. It
  // strikes once, which lets the second run below take its frame.
  driver.ThrowOn("KxGetEvents", "driver fault");
  Click(form->Button1);
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
  driver.Fire(0x20);
  ASSERT_TRUE(WaitFor("Acquisition worker failed: driver fault"));
  Click(form->Button2);  // the dead loop owes nothing: released at once
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_EQ(driver.CountOf("KxDriverClose"), 1);

  Click(form->Button1);
  ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 2));
  driver.Fire(0x20);
  ASSERT_TRUE(WaitUntil([&] { return form->iPlot1->Channel(0)->Count() > 0; }));
  Click(form->Button2);
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
}

TEST_F(FormFixture, ClosingDuringARunEndsItAndReleasesTheBoard) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each round expects exactly one stop and one close, so the counts start again from zero.
    driver.ClearCalls();
    // In the first round the new form is built before the fixture's idle one is destroyed, so the
    // two exist together for a moment. Later rounds start from an empty pointer.
    form = std::make_unique<TForm1>(api, 0);
    Click(form->Button1);
    ASSERT_TRUE(driver.WaitForCalls("KxStartInput", 1));
    driver.Fire(0x20);
    // The checks follow with no wait: the board must already be stopped and closed when the
    // destructor returns.
    form.reset();  // mid-run
    EXPECT_EQ(driver.CountOf("KxStopInput"), 1);
    EXPECT_EQ(driver.CountOf("KxDriverClose"), 1);
  }
  driver.FailOn("KxDriverOpen");
  form = std::make_unique<TForm1>(api, 0);
  Click(form->Button1);
  ASSERT_TRUE(WaitUntil([&] { return form->iPlot1->Channel(0)->Count() > 0; }));  // simulating
  // Nothing is checked afterwards; the point is that destroying the window ends a running
  // simulation and returns.
  form.reset();
}

// Command sequences that end with Stop; after each the window must come back to Idle, the
// board released, and a further Run and Stop must work.
struct CommandCase {
  const char* name;
  // A plain function pointer, so the scripts are lambdas without captures and reach the window and
  // driver only through f.
  void (*script)(FormFixture& f);
  int driverCloses;  // KxDriverClose calls the script's final Stop leads to
};

class FormCommands : public FormFixture, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(FormCommands, EndIdleWithTheBoardReleased) {
  const CommandCase& c = GetParam();
  c.script(*this);
  // A failed ASSERT in a script returns from the script alone, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }))
      << Log().join('\n').toStdString();
  EXPECT_FALSE(form->Button2->isEnabled());
  EXPECT_EQ(form->VoltsBuffer, nullptr);
  // Checked before the extra run below, which adds one close of its own: a script with 0 closes
  // ends at 1, one with 1 ends at 2.
  EXPECT_EQ(driver.CountOf("KxDriverClose"), c.driverCloses);

  // Run comes back: a run on the board, then Stop.
  const int starts = driver.CountOf("KxStartInput");
  Click(form->Button1);
  EXPECT_TRUE(form->Button2->isEnabled());
  // The event loop runs meanwhile: the worker may still be reporting its last run's end.
  ASSERT_TRUE(WaitUntil([&] { return driver.CountOf("KxStartInput") == starts + 1; }));
  Click(form->Button2);
  ASSERT_TRUE(WaitUntil([&] { return form->Button1->isEnabled(); }));
  EXPECT_EQ(driver.CountOf("KxDriverClose"), c.driverCloses + 1);
}

// Returns with the worker possibly still finishing its simulation, which is the state the callers
// need. Only one open fails, so the caller's next run finds the board unless it arms the failure
// again. Callers check for a fatal failure, since an ASSERT here leaves only this function.
void SimulateThenStop(FormFixture& f) {
  f.driver.FailOn("KxDriverOpen");
  f.Click(f.form->Button1);
  ASSERT_TRUE(WaitUntil([&] { return f.form->iPlot1->Channel(0)->Count() > 0; }));
  f.Click(f.form->Button2);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, FormCommands,
    ::testing::Values(
        CommandCase{"StopThenRunAtOnceWhileSimulating",
                    [](FormFixture& f) {
                      SimulateThenStop(f);
                      if (::testing::Test::HasFatalFailure()) return;
                      // Makes the second run a simulation too; the next case leaves this out and
                      // so gets the board.
                      f.driver.FailOn("KxDriverOpen");
                      f.Click(f.form->Button1);  // the worker has not finished its run yet
                      EXPECT_FALSE(f.form->Button1->isEnabled());
                      EXPECT_TRUE(f.form->Button2->isEnabled());
                      // The second run begins once the first has ended.
                      EXPECT_TRUE(f.WaitFor("No adapters found", 2));
                      f.Click(f.form->Button2);
                    },
                    0},
        CommandCase{"BoardFoundWhileTheWorkerStillSimulates",
                    [](FormFixture& f) {
                      SimulateThenStop(f);
                      if (::testing::Test::HasFatalFailure()) return;
                      f.Click(f.form->Button1);
                      EXPECT_FALSE(f.form->Button1->isEnabled());
                      EXPECT_TRUE(f.form->Button2->isEnabled());
                      EXPECT_TRUE(f.WaitFor("Initialized 1 board(s)"));
                      // The board is acquired, not left waiting behind the simulation.
                      EXPECT_TRUE(WaitUntil([&] { return f.driver.CountOf("KxStartInput") == 1; }));
                      // This stops a run on the board, so Button1 comes back only after the loop
                      // has ended. The test body waits for that.
                      f.Click(f.form->Button2);
                    },
                    1},
        CommandCase{"SetUpFailsAfterTheAdapterOpened",
                    [](FormFixture& f) {
                      // The adapter is already open when this call fails, so the failed run still
                      // has something to release.
                      f.driver.FailOn("KxInitInput");
                      f.Click(f.form->Button1);
                      EXPECT_EQ(f.Count("Initialized 1 board(s)"), 0);
                      // Stop is offered although no run got going, because it is what closes the
                      // driver.
                      EXPECT_TRUE(f.form->Button2->isEnabled());
                      f.Click(f.form->Button2);
                      // No frame loop to wait for: released at once.
                      EXPECT_TRUE(f.form->Button1->isEnabled());
                      EXPECT_EQ(f.driver.CountOf("KxAdapterClose"), 1);
                    },
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
