// SPDX-License-Identifier: GPL-3.0-or-later
// Feeding frames and simulated blocks into the three charts: which points each chart gets, and
// one repaint per changed chart for the whole block.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QWidget>
#include <array>
#include <cmath>
#include <vector>

#include "ChartFeeding.h"
#include "TiPlot.h"
#include "Wait.h"

namespace {

struct FeedingFixture : ::testing::Test {
  TiPlot p1, p2, p3;
  ChartSet charts{&p1, &p2, &p3};
  FeedingFixture() {
    for (TiPlot* p : {&p1, &p2, &p3}) p->Channel(0)->SetRingBufferSize(1 << 20);
  }
  static bool IsNoise(double d) {
    const double k = std::round(d * 1000);
    return d >= 0.0 && d <= 0.999 + 1e-12 && std::fabs(d * 1000 - k) < 1e-6;
  }
};

TEST_F(FeedingFixture, FrameDrawsTheFirstChannelOfEachScan) {
  std::vector<double> volts(8 * 1024);
  for (size_t i = 0; i < volts.size(); ++i) volts[i] = static_cast<double>(i);  // Y reveals the index
  PlotFrame(charts, volts.data(), 8, 1024);
  TiPlotChannel* c1 = p1.Channel(0);
  ASSERT_EQ(c1->Count(), 1024);
  ASSERT_EQ(p2.Channel(0)->Count(), 1024);
  double x = 0.0;
  for (int s = 0; s < 1024; ++s) {
    ASSERT_EQ(c1->Y(s), 8.0 * s);                       // entries 0, 8, ..., 8184
    ASSERT_EQ(p3.Channel(0)->Y(s), c1->Y(s));           // identical to iPlot1
    ASSERT_TRUE(IsNoise(p2.Channel(0)->Y(s) - c1->Y(s))) << s;
    ASSERT_EQ(c1->X(s), x);                              // accumulated, not s x step
    x += 0.029090909;
  }
  EXPECT_EQ(c1->X(1), kXStep);
  // The frame spans 1023 steps: what the user reads off the X axis, to within rounding.
  EXPECT_NEAR(c1->X(1023), 1023 * kXStep, 1e-9);

  // The next frame starts again at X = 0 and is accepted.
  PlotFrame(charts, volts.data(), 8, 1024);
  EXPECT_EQ(c1->Count(), 2048);
  EXPECT_EQ(c1->X(1024), 0.0);
}

TEST_F(FeedingFixture, FrameOfNoScansAddsNothing) {
  PlotFrame(charts, nullptr, 8, 0);
  EXPECT_EQ(p1.Channel(0)->Count(), 0);
}

TEST_F(FeedingFixture, SimulatedBlockIsTwoThousandNoisySinePoints) {
  PlotSimulated(charts);
  for (TiPlot* p : {&p1, &p2, &p3}) ASSERT_EQ(p->Channel(0)->Count(), 2048);
  TiPlotChannel* c1 = p1.Channel(0);
  EXPECT_EQ(c1->X(0), 0.0);
  EXPECT_EQ(c1->X(1), kXStep);
  EXPECT_NEAR(c1->X(2047), 2047 * kXStep, 1e-9);
  for (int i = 1; i < 2048; ++i) ASSERT_GT(c1->X(i), c1->X(i - 1)) << i;
  for (TiPlot* p : {&p1, &p2, &p3}) EXPECT_TRUE(IsNoise(p->Channel(0)->Y(0)));  // sin 0 = 0
  for (int i = 0; i < 2048; ++i) {
    const double x = c1->X(i);
    ASSERT_TRUE(IsNoise(c1->Y(i) - 6 * std::sin(3 * x))) << i;
    ASSERT_TRUE(IsNoise(p2.Channel(0)->Y(i) - 6 * std::sin(3 * x))) << i;
    ASSERT_TRUE(IsNoise(p3.Channel(0)->Y(i) - 6 * std::sin(4 * x))) << i;
  }
}

// The charts shown in a window, counting what each one repaints and paints.
struct ShownCharts : ::testing::Test, QObject {
  QWidget window;
  std::array<TiPlot*, 3> plots{};
  std::array<int, 3> replots{};
  std::array<int, 3> paints{};
  void SetUp() override {
    window.resize(600, 420);
    for (int k = 0; k < 3; ++k) {
      plots[k] = new TiPlot(&window);
      plots[k]->setGeometry(0, 140 * k, 513, 125);
      plots[k]->Channel(0)->SetRingBufferSize(2048);
      QObject::connect(plots[k], &QCustomPlot::afterReplot, [this, k] { ++replots[k]; });
      plots[k]->installEventFilter(this);
    }
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
    replots = {};
    paints = {};
  }
  bool eventFilter(QObject* object, QEvent* event) override {
    for (int k = 0; k < 3; ++k) paints[k] += object == plots[k] && event->type() == QEvent::Paint;
    return false;
  }
  ChartSet Charts() const { return {plots[0], plots[1], plots[2]}; }
};

// The repaint is asked for when the block is in, not left to a later turn of the event loop;
// a chart whose points came back the same (no noise added) does not repaint.
TEST_F(ShownCharts, EachBlockRepaintsEachChangedChartOnceAfterItsLastPoint) {
  std::vector<double> volts(8 * 1024);
  for (size_t i = 0; i < volts.size(); ++i) volts[i] = std::sin(static_cast<double>(i) / 100);
  using Counts = std::array<int, 3>;
  for (const Counts& expected : {Counts{1, 1, 1}, Counts{2, 2, 2}, Counts{2, 3, 2}}) {
    PlotFrame(Charts(), volts.data(), 8, 1024);
    EXPECT_EQ(replots, expected);
    // The middle chart always changes (its noise is new): once its paint is in, a paint of
    // the other two for the same block would be in too.
    ASSERT_TRUE(WaitUntil([&] { return paints[1] == expected[1]; }));
    EXPECT_EQ(paints, expected);
  }
  PlotSimulated(Charts());
  EXPECT_EQ(replots, (Counts{3, 4, 3}));
}

TEST(RandomNoise, ThousandthsFromZeroTo0999WithMeanNearHalf) {
  double sum = 0;
  for (int i = 0; i < 20000; ++i) {
    const double r = RandomNoise(1000);
    ASSERT_GE(r, 0.0);
    ASSERT_LE(r, 0.999);
    sum += r;
  }
  EXPECT_NEAR(sum / 20000, 0.5, 0.02);
  EXPECT_DOUBLE_EQ(RandomNoise(0), 0.0);
}

}  // namespace
