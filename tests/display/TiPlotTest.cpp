// SPDX-License-Identifier: GPL-3.0-or-later
// The strip chart on its own: ring buffer, repaint on change, axis tracking, limit lines and
// their drag, and how a trace is drawn.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <numbers>
#include <stdexcept>

#include "TiPlot.h"

namespace {

TEST(TiPlotChannel, RingBufferKeepsTheLatestPointsInTheOrderAdded) {
  TiPlot plot;
  TiPlotChannel* channel = plot.Channel(0);
  channel->SetRingBufferSize(2048);
  // Three blocks of 1024 points, each starting again at X = 0, as the feeding does.
  for (int block = 0; block < 3; ++block) {
    for (int i = 0; i < 1024; ++i) channel->AddXY(i * 0.5, block * 10000 + i);
  }
  ASSERT_EQ(channel->Count(), 2048);
  for (int k = 0; k < 2048; ++k) {
    const int block = 1 + k / 1024;
    const int i = k % 1024;
    ASSERT_EQ(channel->X(k), i * 0.5) << "point " << k;
    ASSERT_EQ(channel->Y(k), block * 10000 + i) << "point " << k;
  }

  // A smaller buffer drops the oldest at once.
  channel->SetRingBufferSize(10);
  ASSERT_EQ(channel->Count(), 10);
  EXPECT_EQ(channel->Y(0), 2 * 10000 + 1014);
  EXPECT_EQ(channel->Y(9), 2 * 10000 + 1023);
  EXPECT_EQ(channel->AddXY(-1, -1), 9);
  EXPECT_EQ(channel->X(9), -1);
}

struct TrackingCase {
  bool tracking;
  double xMin, yMin;  // expected after a point at (100, 50)
};

TEST(TiPlotAxis, RangeFollowsTheDataOnlyWithTracking) {
  const TrackingCase cases[] = {{false, 0, -10}, {true, 80, 30}};
  for (const TrackingCase& c : cases) {
    TiPlot plot;
    plot.XAxis(0)->SetSpan(20);
    plot.YAxis(0)->SetMin(-10);
    plot.YAxis(0)->SetSpan(20);
    plot.XAxis(0)->SetTrackingEnabled(c.tracking);
    plot.YAxis(0)->SetTrackingEnabled(c.tracking);
    plot.Channel(0)->AddXY(-30, -70);
    plot.Channel(0)->AddXY(100, 50);
    plot.ReplotIfChanged();
    EXPECT_DOUBLE_EQ(plot.XAxis(0)->Min(), c.xMin) << "tracking " << c.tracking;
    EXPECT_DOUBLE_EQ(plot.XAxis(0)->Span(), 20) << "tracking " << c.tracking;
    EXPECT_DOUBLE_EQ(plot.YAxis(0)->Min(), c.yMin) << "tracking " << c.tracking;
    EXPECT_DOUBLE_EQ(plot.YAxis(0)->Span(), 20) << "tracking " << c.tracking;
  }
}

TEST(TiPlotLimit, EveryChangeOfPositionIsReportedOnce) {
  TiPlot plot;
  plot.AddLimit();
  plot.AddLimit();
  QSignalSpy spy(&plot, &TiPlot::OnLimitLine1PositionChange);
  EXPECT_EQ(plot.Limit(1)->Line1Position(), 50);

  plot.Limit(1)->SetLine1Position(2.5);
  plot.Limit(1)->SetLine1Position(2.5);  // no change, no event
  plot.Limit(0)->SetLine1Position(-3);
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(0), (QList<QVariant>{1, 50.0, 2.5}));
  EXPECT_EQ(spy.at(1), (QList<QVariant>{0, 50.0, -3.0}));
}

TEST(TiPlot, UnknownIndexesThrow) {
  TiPlot plot;
  EXPECT_THROW(plot.Channel(1), std::out_of_range);
  EXPECT_THROW(plot.Annotation(0), std::out_of_range);
  EXPECT_THROW(plot.Limit(0), std::out_of_range);
}

// A shown chart over -10..10 with one movable limit line at 2.5.
class LimitDrag : public ::testing::Test {
 protected:
  void SetUp() override {
    plot.resize(513, 125);
    plot.YAxis(0)->SetMin(-10);
    plot.YAxis(0)->SetSpan(20);
    plot.AddLimit();
    plot.Limit(0)->SetLine1Position(2.5);
    plot.Limit(0)->SetUserCanMove(true);
    plot.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plot));
    plot.replot();  // lays out the plot area for the pixel arithmetic
  }

  QPoint At(double y) const {
    return {plot.axisRect()->rect().center().x(),
            static_cast<int>(std::lround(plot.yAxis->coordToPixel(y)))};
  }

  void Drag(QPoint from, QPoint to) {
    QTest::mousePress(&plot, Qt::LeftButton, {}, from);
    QTest::mouseMove(&plot, (from + to) / 2);
    QTest::mouseMove(&plot, to);
    QTest::mouseRelease(&plot, Qt::LeftButton, {}, to);
  }

  TiPlot plot;
};

TEST_F(LimitDrag, InSelectModeTheLineFollowsTheMouseAndReportsEachStep) {
  plot.ToolBar(0)->DoButtonClickSelect();
  QSignalSpy spy(&plot, &TiPlot::OnLimitLine1PositionChange);
  Drag(At(2.5), At(-5));
  EXPECT_NEAR(plot.Limit(0)->Line1Position(), -5, 0.2);
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(0).at(0).toInt(), 0);
  EXPECT_DOUBLE_EQ(spy.at(0).at(1).toDouble(), 2.5);
  EXPECT_DOUBLE_EQ(spy.at(1).at(1).toDouble(), spy.at(0).at(2).toDouble());
  EXPECT_DOUBLE_EQ(spy.at(1).at(2).toDouble(), plot.Limit(0)->Line1Position());
}

TEST_F(LimitDrag, TheLineStaysInsideThePlotArea) {
  plot.ToolBar(0)->DoButtonClickSelect();
  const QRect area = plot.axisRect()->rect();
  const double pixel = 20.0 / area.height();
  for (int beyond : {-200, 400}) {
    Drag(At(plot.Limit(0)->Line1Position()), QPoint(area.center().x(), beyond));
    const double position = plot.Limit(0)->Line1Position();
    EXPECT_NEAR(std::abs(position), 10, pixel) << "dragged to row " << beyond;
    const long row = std::lround(plot.yAxis->coordToPixel(position));
    EXPECT_GE(row, area.top());
    EXPECT_LE(row, area.bottom());
  }
  // ...where it can be grabbed again.
  Drag(At(plot.Limit(0)->Line1Position()), At(0));
  EXPECT_NEAR(plot.Limit(0)->Line1Position(), 0, pixel);
}

TEST_F(LimitDrag, NothingMovesOutsideSelectModeOrAwayFromTheLine) {
  Drag(At(2.5), At(-5));  // Select mode is off
  EXPECT_EQ(plot.Limit(0)->Line1Position(), 2.5);

  plot.ToolBar(0)->DoButtonClickSelect();
  Drag(At(6), At(-5));  // well above the line
  EXPECT_EQ(plot.Limit(0)->Line1Position(), 2.5);

  plot.Limit(0)->SetUserCanMove(false);
  Drag(At(2.5), At(-5));
  EXPECT_EQ(plot.Limit(0)->Line1Position(), 2.5);

  plot.Limit(0)->SetUserCanMove(true);
  plot.ToolBar(0)->DoButtonClickSelect();  // a second click leaves Select mode
  Drag(At(2.5), At(-5));
  EXPECT_EQ(plot.Limit(0)->Line1Position(), 2.5);
}

TEST(TiPlotDrawing, TracesAreThinAndNotAntialiased) {
  TiPlot plot;
  plot.XAxis(0)->SetSpan(20);
  plot.YAxis(0)->SetMin(-10);
  plot.YAxis(0)->SetSpan(20);
  plot.Channel(0)->SetColor(Qt::red);
  for (int i = 0; i < 2048; ++i) plot.Channel(0)->AddXY(i * 0.01, 6 * std::sin(i * 0.03));
  const QImage image = plot.toPixmap(513, 125).toImage().convertToFormat(QImage::Format_RGB32);
  int red = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      if (p == qRgb(255, 0, 0)) {
        ++red;
        continue;
      }
      ASSERT_EQ(p, qRgb(0, 0, 0)) << "at " << x << "," << y;
    }
  }
  EXPECT_GT(red, 100);
  // A 1-px line: no column holds a thick run of trace pixels where the sine is flat.
  const int flat = static_cast<int>(std::lround(plot.xAxis->coordToPixel(std::numbers::pi / 2 / 0.03 * 0.01)));
  int run = 0;
  for (int y = 0; y < image.height(); ++y) run += image.pixel(flat, y) == qRgb(255, 0, 0);
  EXPECT_LE(run, 2);
}

}  // namespace

namespace {

TEST(TiPlotDrawing, ABlockThatStartsAgainAtTheLeftDrawsNoRetraceLine) {
  TiPlot plot;
  plot.XAxis(0)->SetSpan(20);
  plot.YAxis(0)->SetMin(-10);
  plot.YAxis(0)->SetSpan(20);
  plot.Channel(0)->SetColor(Qt::red);
  // Two flat blocks past the right edge: a line from the end of the first to the start of
  // the second would cross the middle of the plot.
  for (double y : {5.0, -5.0}) {
    for (int i = 0; i <= 300; ++i) plot.Channel(0)->AddXY(i * 0.1, y);
  }
  const QImage image = plot.toPixmap(513, 125).toImage().convertToFormat(QImage::Format_RGB32);
  const int cx = static_cast<int>(std::lround(plot.xAxis->coordToPixel(10)));
  const int cy = static_cast<int>(std::lround(plot.yAxis->coordToPixel(0)));
  for (int dy = -8; dy <= 8; ++dy) {
    for (int dx = -8; dx <= 8; ++dx) {
      ASSERT_EQ(image.pixel(cx + dx, cy + dy), qRgb(0, 0, 0)) << dx << "," << dy;
    }
  }
  // Both blocks themselves are drawn.
  const int x5 = static_cast<int>(std::lround(plot.xAxis->coordToPixel(5)));
  for (double y : {5.0, -5.0}) {
    const int py = static_cast<int>(plot.yAxis->coordToPixel(y));
    int red = 0;
    for (int dy = -1; dy <= 1; ++dy) red += image.pixel(x5, py + dy) == qRgb(255, 0, 0);
    EXPECT_EQ(red, 1) << y;
  }
}

}  // namespace

namespace {

// What the chart last painted on the (offscreen) screen, not a fresh rendering.
QImage OnScreen(TiPlot& plot) {
  return plot.screen()->grabWindow(plot.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

int RedInRow(const QImage& image, int row) {
  int red = 0;
  for (int x = 0; x < image.width(); ++x) red += image.pixel(x, row) == qRgb(255, 0, 0);
  return red;
}

// The chart as a window of its own, X 0 to 100 and Y -10 to 10, with a ring of 100 points.
struct ShownChart : ::testing::Test, QObject {
  TiPlot plot;
  int paints = 0;
  void SetUp() override {
    plot.resize(513, 125);
    plot.XAxis(0)->SetSpan(100);
    plot.XAxis(0)->SetTrackingEnabled(false);
    plot.YAxis(0)->SetTrackingEnabled(false);
    plot.YAxis(0)->SetMin(-10);
    plot.YAxis(0)->SetSpan(20);
    plot.Channel(0)->SetRingBufferSize(100);
    plot.Channel(0)->SetColor(Qt::red);
    plot.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plot));
    plot.installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    paints += event->type() == QEvent::Paint;
    return false;
  }
  void Block(int points, double y, int from = 0) {
    for (int i = from; i < points; ++i) plot.Channel(0)->AddXY(i, y);
  }
  // Asks for the repaint a feeding routine asks for after a block, and lets the paint run;
  // how many paints that took.
  int Settle() {
    const int before = paints;
    plot.ReplotIfChanged();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    return paints - before;
  }
  int Row(double y) { return static_cast<int>(std::lround(plot.yAxis->coordToPixel(y))); }
  int Column(double x) { return static_cast<int>(std::lround(plot.xAxis->coordToPixel(x))); }
};

// The ring's storage wraps: the curve must get the kept points oldest first, so the newer
// block's start is drawn and the older block's dropped start is not.
TEST_F(ShownChart, DrawsTheRingsPointsOldestFirstAfterItWraps) {
  Block(100, 5);
  Block(60, -5);  // keeps points 60..99 of the first block, then the 60 of the second
  Settle();
  const QImage image = OnScreen(plot);
  EXPECT_EQ(image.pixel(Column(80), Row(5)), qRgb(255, 0, 0));
  EXPECT_EQ(image.pixel(Column(30), Row(-5)), qRgb(255, 0, 0));
  EXPECT_NE(image.pixel(Column(30), Row(5)), qRgb(255, 0, 0)) << "a dropped point is drawn";
  EXPECT_NE(image.pixel(Column(80), Row(-5)), qRgb(255, 0, 0));
  EXPECT_EQ(RedInRow(image, Row(0)), 0) << "a line joins the blocks";
}

// A block equal to the one it pushes out leaves the picture as it is and skips the repaint;
// any other change repaints, a moved limit line included.
TEST_F(ShownChart, RepaintsWhenWhatIsShownChanges) {
  plot.AddLimit();
  plot.Limit(0)->SetColor(Qt::yellow);
  Block(100, 5);
  Settle();
  for (int i = 0; i < 1000; ++i) plot.Channel(0)->AddXY(i % 100, 5);
  EXPECT_EQ(Settle(), 0) << "points alone repaint, or the same points again";
  EXPECT_EQ(RedInRow(OnScreen(plot), Row(5)), Column(99) - Column(0) + 1);

  Block(99, 5);
  plot.Channel(0)->AddXY(99, 6);  // one point differs
  EXPECT_EQ(Settle(), 1);

  plot.Limit(0)->SetLine1Position(-3);
  EXPECT_EQ(Settle(), 1);
  const QImage image = OnScreen(plot);
  EXPECT_EQ(image.pixel(Column(50), Row(-3)), qRgb(255, 255, 0));
  EXPECT_EQ(image.pixel(Column(50), Row(5)), qRgb(255, 0, 0)) << "the trace is kept";
}

// The same points in the same places of the ring, but the ring now starts between two points
// that a line joined: that line is no longer drawn.
TEST_F(ShownChart, ARingStartingElsewhereRepaintsWhenItCutsALine) {
  Block(100, 5);
  Settle();
  const int gap = static_cast<int>(std::lround(plot.xAxis->coordToPixel(49.5)));
  ASSERT_EQ(OnScreen(plot).pixel(gap, Row(5)), qRgb(255, 0, 0));
  Block(50, 5);  // the same 50 points again: the oldest is now the point at X = 50
  EXPECT_EQ(Settle(), 1);
  EXPECT_EQ(OnScreen(plot).pixel(gap, Row(5)), qRgb(0, 0, 0));
  Block(100, 5, 50);  // back to X = 0 .. 99 in order
  EXPECT_EQ(Settle(), 1);
  EXPECT_EQ(OnScreen(plot).pixel(gap, Row(5)), qRgb(255, 0, 0));
}

// Values far outside the ranges, infinite or not a number neither crash nor hang the drawing:
// the lines to a far value leave the chart almost upright from its neighbours, and a value
// that is not a number is a gap in the line.
TEST_F(ShownChart, ExtremeValuesDrawAsLinesOffTheEdgeAndGaps) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double points[][2] = {{0, 0},  {10, 1e300}, {20, 0},   {30, nan}, {40, 0},
                              {50, 0}, {60, -inf},  {70, 0},   {nan, 0},  {80, 0},
                              {90, 0}, {95, 1e-300}, {1e308, 0}};
  for (const auto& p : points) plot.Channel(0)->AddXY(p[0], p[1]);
  Settle();
  const QImage image = OnScreen(plot);
  const QRect area = plot.axisRect()->rect();
  auto red = [&](double x, int row) { return image.pixel(Column(x), row) == qRgb(255, 0, 0); };
  // An almost upright line may fall on the column beside its end's.
  auto redBeside = [&](double x, int row) {
    return red(x, row) || image.pixel(Column(x) - 1, row) == qRgb(255, 0, 0);
  };
  EXPECT_TRUE(redBeside(20, area.top()) && redBeside(20, Row(5))) << "a line from past the top";
  EXPECT_TRUE(redBeside(70, area.bottom() - 1) && redBeside(70, Row(-5)))
      << "a line from past the bottom";
  EXPECT_FALSE(red(30, Row(0))) << "a line across a value that is not a number";
  EXPECT_TRUE(red(45, Row(0)));
  EXPECT_FALSE(red(75, Row(0))) << "a line across an X that is not a number";
  EXPECT_TRUE(red(85, Row(0)));
  EXPECT_TRUE(red(99, Row(0))) << "a line to a point far past the right edge";
}

}  // namespace

namespace {

// The chart painted as on the screen, where its trace is written straight into the pixels of a
// 32-bit image, against the same chart painted into an image whose format the painter alone
// draws on: the same pixels, for traces crossing the right edge, wrapping in the ring, and
// those left to QCustomPlot's own drawing, inside a chart's clip and offset.
struct TraceCase {
  const char* name;
  std::function<void(TiPlotChannel*)> feed;
};

class ScreenTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(ScreenTrace, MatchesThePaintersOwnLines) {
  QWidget window;
  window.resize(600, 200);
  auto* plot = new TiPlot(&window);
  plot->setGeometry(62, 24, 513, 125);
  plot->XAxis(0)->SetSpan(20);
  plot->XAxis(0)->SetTrackingEnabled(false);
  plot->XAxis(0)->SetVisible(true);
  plot->YAxis(0)->SetTrackingEnabled(false);
  plot->YAxis(0)->SetMin(-10);
  plot->YAxis(0)->SetSpan(20);
  plot->Channel(0)->SetRingBufferSize(2048);
  plot->Channel(0)->SetColor(QColor(0, 255, 0));
  plot->AddLimit();
  plot->Limit(0)->SetLine1Position(2.5);
  plot->Limit(0)->SetColor(Qt::yellow);
  GetParam().feed(plot->Channel(0));
  QCoreApplication::processEvents();

  QImage direct(window.size(), QImage::Format_RGB32);
  QImage painted(window.size(), QImage::Format_ARGB32);
  window.render(&direct);
  window.render(&painted);
  painted = painted.convertToFormat(QImage::Format_RGB32);
  int differ = 0;
  int green = 0;
  for (int y = 0; y < direct.height(); ++y) {
    for (int x = 0; x < direct.width(); ++x) {
      differ += direct.pixel(x, y) != painted.pixel(x, y);
      green += direct.pixel(x, y) == qRgb(0, 255, 0);
    }
  }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(green, 100) << "no trace drawn";
}

void Blocks(TiPlotChannel* channel, int blocks, double peak) {
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < 1024; ++i) {
      channel->AddXY(i * 0.029090909, peak * std::sin(2 * std::numbers::pi * 5 * i / 1024 + b));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenTrace,
    ::testing::Values(
        TraceCase{"frames_past_the_right_edge", [](TiPlotChannel* c) { Blocks(c, 3, 10); }},
        TraceCase{"ring_wrapped_mid_block",
                  [](TiPlotChannel* c) {
                    Blocks(c, 2, 6);
                    for (int i = 0; i < 300; ++i) c->AddXY(i * 0.05, -3 + i * 0.01);
                  }},
        TraceCase{"steps_beyond_the_value_range", [](TiPlotChannel* c) {
                    for (int i = 0; i < 2048; ++i) {
                      c->AddXY(i * 0.01, i % 300 == 150 ? 14 : 3 * std::sin(i * 0.05));
                    }
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
