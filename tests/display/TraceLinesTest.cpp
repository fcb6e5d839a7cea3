// A trace's points in pixels worked out from the ring against those QCPCurve works out from
// its own container for the same points: bit for bit, or refused (and left to the curve).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "TraceLines.h"

namespace {

// QCPCurve with the step that turns its points into lines opened up.
class ReferenceCurve : public QCPCurve {
 public:
  using QCPCurve::QCPCurve;
  using QCPCurve::getCurveLines;
};

// One sample in axis coordinates. TraceLines gets a plain array of these, while the curve gets the
// same values copied into its own container.
struct Point {
  double x;
  double y;
};

// The points come from a function, so a case builds its data only when its test runs.
struct LinesCase {
  const char* name;
  std::function<std::vector<Point>()> points;
  bool taken;  // whether TraceLines draws it, or leaves it to the curve
};

// Builds the blocks end to end, each starting again at X = 0 and holding five sine periods. With
// 1024 points and a step of 0.029090909, index 687 lies at X 19.99 and index 688 at 20.01, so the
// rest of the block, up to 29.76, is past an edge at 20.
std::vector<Point> Blocks(int blocks, int perBlock, double step, double peak) {
  std::vector<Point> points;
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < perBlock; ++i) {
      // Adding b to the phase keeps the blocks apart: at a peak of 8, block 0 starts at Y 0 and
      // block 1 at about 6.7.
      points.push_back({i * step, peak * std::sin(2 * std::numbers::pi * 5 * i / perBlock + b)});
    }
  }
  return points;
}

class TraceLinesCases : public ::testing::TestWithParam<LinesCase> {};

TEST_P(TraceLinesCases, AreTheCurvesOwnPointsOrRefused) {
  // A chart's plot: X 0 to 20 on 503 pixels, Y -10 to 10 on 115.
  QCustomPlot plot;
  plot.resize(513, 125);
  plot.xAxis->setRange(0, 20);
  plot.yAxis->setRange(-10, 10);
  // With automatic margins the layout would choose the plot area itself; fixed margins of 5 leave
  // 513 - 10 = 503 by 125 - 10 = 115 pixels.
  plot.axisRect()->setAutoMargins(QCP::msNone);
  plot.axisRect()->setMargins(QMargins(5, 5, 5, 5));
  auto* curve = new ReferenceCurve(plot.xAxis, plot.yAxis);
  curve->setPen(QPen(Qt::red, 1));
  const std::vector<Point> points = GetParam().points();
  QVector<QCPCurveData> data;
  for (size_t i = 0; i < points.size(); ++i) {
    // The curve orders its data by the first value, not by X. Using the index keeps the order of
    // the points where X jumps back, and makes the "already sorted" flag passed to set() true.
    data.append(QCPCurveData(static_cast<double>(i), points[i].x, points[i].y));
  }
  curve->data()->set(data, true);
  plot.replot();  // lays the plot area out

  const auto count = static_cast<qsizetype>(points.size());
  // The buffer must have its full room before the call, as TraceLines writes through a bare
  // pointer; it is cut to the written count afterwards.
  QVector<QPointF> ours(TraceLinesRoom(count));
  const qsizetype written = TraceLines(*plot.xAxis, *plot.yAxis, curve->pen().widthF(),
                                       points.data(), static_cast<int>(count), ours.data());
  // A negative result is a refusal. Zero still counts as taken, which an empty trace relies on.
  ASSERT_EQ(written >= 0, GetParam().taken);
  if (written < 0) return;
  ours.resize(written);
  QVector<QPointF> theirs;
  curve->getCurveLines(&theirs, QCPDataRange(0, static_cast<int>(points.size())), curve->pen().widthF());
  ASSERT_EQ(ours.size(), theirs.size());
  for (qsizetype i = 0; i < ours.size(); ++i) {
    // Bytes are compared because QPointF's own equality tolerates small differences and would hide
    // a rounding that is not the curve's.
    ASSERT_EQ(std::memcmp(&ours[i], &theirs[i], sizeof(QPointF)), 0)
        << "point " << i << ": " << ours[i].x() << "," << ours[i].y() << " against "
        << theirs[i].x() << "," << theirs[i].y();
  }
}

// The edges are treated differently: X past 20 is taken, but X below 0, Y outside -10 to 10 or a
// value that is not a number is refused. Values exactly on an edge are taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceLinesCases,
    ::testing::Values(
        // Two blocks of a frame each, past the right edge, the newer over the older.
        LinesCase{"two_blocks_past_the_right_edge", [] { return Blocks(2, 1024, 0.029090909, 8); }, true},
        LinesCase{"full_scale", [] { return Blocks(2, 1024, 0.029090909, 10); }, true},
        LinesCase{"simulated_blocks_inside", [] { return Blocks(1, 2048, 0.0097, 7); }, true},
        LinesCase{"ring_wrapped_mid_block",
                  [] {
                    std::vector<Point> p = Blocks(1, 1700, 0.0291, 6);
                    // 1700 + 348 = 2048 points; the tail goes back to X = 0 and ends near X 10.1.
                    for (int i = 0; i < 348; ++i) p.push_back({i * 0.0291, -3 + i * 0.01});
                    return p;
                  },
                  true},
        LinesCase{"first_point_beyond_the_edge",
                  [] {
                    std::vector<Point> p;
                    // Runs right to left, from X 21 down to 0.53, entering the range after index
                    // 100.
                    for (int i = 0; i < 2048; ++i) p.push_back({21 - i * 0.01, 5 * std::sin(i * 0.02)});
                    return p;
                  },
                  true},
        LinesCase{"last_point_beyond_the_edge",
                  [] {
                    std::vector<Point> p;
                    // X first exceeds 20 at index 1942 and ends near 21.08.
                    for (int i = 0; i < 2048; ++i) p.push_back({i * 0.0103, 7 * std::cos(i * 0.011)});
                    return p;
                  },
                  true},
        LinesCase{"zigzag_across_the_right_edge",
                  [] {
                    std::vector<Point> p;
                    // Even points lie inside the edge and odd ones outside, so each line crosses
                    // it.
                    for (int i = 0; i < 200; ++i) p.push_back({i % 2 == 0 ? 19.9 : 20.5, (i % 7) - 3.0});
                    return p;
                  },
                  true},
        LinesCase{"all_beyond_the_edge", [] { return std::vector<Point>{{25, 1}, {30, 2}, {40, -1}}; }, true},
        LinesCase{"one_point", [] { return std::vector<Point>{{3, 4}}; }, true},
        LinesCase{"no_points", [] { return std::vector<Point>{}; }, true},
        LinesCase{"on_the_edges",
                  [] { return std::vector<Point>{{0, -10}, {20, 10}, {10, 10}, {0, 0}, {20, -10}}; },
                  true},
        LinesCase{"above_the_range", [] { return std::vector<Point>{{1, 1}, {2, 14}, {3, 1}}; }, false},
        LinesCase{"below_the_range", [] { return std::vector<Point>{{1, 1}, {2, -10.5}, {3, 1}}; }, false},
        LinesCase{"left_of_the_range", [] { return std::vector<Point>{{-1, 1}, {2, 1}}; }, false},
        LinesCase{"not_a_number", [] { return std::vector<Point>{{1, 1}, {2, std::nan("")}, {3, 1}}; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Axes the charts never have are left to the curve.
TEST(TraceLines, RefusesLogAndReversedAxes) {
  QCustomPlot plot;
  plot.resize(200, 100);
  plot.replot();
  QPointF lines[3];
  const Point one{1, 1};
  auto taken = [&] { return TraceLines(*plot.xAxis, *plot.yAxis, 1, &one, 1, lines) >= 0; };
  // Accepting the default axes first shows that the later refusals come from the changed axis.
  ASSERT_TRUE(taken());
  plot.yAxis->setScaleType(QCPAxis::stLogarithmic);
  EXPECT_FALSE(taken());
  // Back to linear, so that the reversed range alone can cause the next refusal.
  plot.yAxis->setScaleType(QCPAxis::stLinear);
  plot.xAxis->setRangeReversed(true);
  EXPECT_FALSE(taken());
  EXPECT_EQ(TraceLines(*plot.yAxis, *plot.xAxis, 1, &one, 1, lines), -1)
      << "a vertical key axis";
}

}  // namespace
