// SPDX-License-Identifier: GPL-3.0-or-later
// The three charts after set-up, wired to their readouts as the main window wires them: what they
// show, and how each readout follows its own limit line.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "ChartFeeding.h"
#include "ChartSetup.h"
#include "NumberFormat.h"
#include "TiPlot.h"

namespace {

// "2.50" in the user's number format.
QString Readout(const std::string& integer, const std::string& fraction) {
  // The separator comes from the same system settings as the program's formatting, so the expected
  // text holds under any locale.
  return QString::fromStdString(integer + SystemFormatSettings().DecimalSeparator + fraction);
}

class Charts : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(802, 645);
    // Created in the window's order, so the top chart lies over the edge of the next one.
    iPlot2 = MakeChart(62, 144);
    iPlot3 = MakeChart(62, 264);
    iPlot1 = MakeChart(62, 24);
    // The handlers are connected before SetUpCharts because set-up itself moves each limit line to
    // 2.5, and that change would otherwise pass without reaching the readout.
    for (TiPlot* plot : All()) {
      QObject::connect(plot, &TiPlot::OnLimitLine1PositionChange,
                       [plot](int, double, double NewValue) { ShowLimitReadout(plot, NewValue); });
    }
    SetUpCharts(iPlot1, iPlot2, iPlot3);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (TiPlot* plot : All()) plot->replot();
  }

  TiPlot* MakeChart(int left, int top) {
    auto* plot = new TiPlot(&window);
    plot->setGeometry(left, top, 513, 125);
    return plot;
  }

  std::array<TiPlot*, 3> All() const { return {iPlot1, iPlot2, iPlot3}; }

  // Gives the widget pixel at the horizontal middle of the plot area for a value in volts, where a
  // mouse press meets the limit line. It depends on the current axis layout, so the charts must be
  // set up and laid out first.
  QPoint At(TiPlot* plot, double y) const {
    return {plot->axisRect()->rect().center().x(),
            static_cast<int>(std::lround(plot->yAxis->coordToPixel(y)))};
  }

  // Parent of the three charts, which it deletes with itself; the pointers below own nothing.
  QWidget window;
  TiPlot* iPlot1 = nullptr;
  TiPlot* iPlot2 = nullptr;
  TiPlot* iPlot3 = nullptr;
};

// Two blocks of 1500 points starting again at X = 0, at -5 V and then at 5 V: over X 0 to
// 20 ms the ring of 2048 still holds only points of the second block, and they span the plot
// area at 75 % of its height, in the chart's colour.
TEST_F(Charts, EachChartShowsItsLatestPointsInItsColourOverTwentyMsAndTwentyVolts) {
  // Same order as All(), so index k picks the colour for iPlot1, iPlot2 and iPlot3 in turn.
  const QColor colours[] = {QColor(255, 0, 0), ScrollBarColor(), QColor(0, 255, 0)};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("iPlot" + std::to_string(k + 1));
    TiPlot* plot = All()[k];
    for (double y : {-5.0, 5.0}) {
      // With 3000 points added, the ring drops the oldest 952. What remains of the first block
      // starts at 952 x 0.0290909, about 27.7 ms, which is beyond the 20 ms the axis shows.
      for (int i = 0; i < 1500; ++i) plot->Channel(0)->AddXY(i * kXStep, y);
    }
    plot->ReplotIfChanged();
    const QImage image = plot->toPixmap().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect area = plot->axisRect()->rect();
    const QRgb colour = colours[k].rgb();
    // Finds the leftmost and rightmost columns holding the exact chart colour within one row of
    // the given voltage. For 5 V the row is (10 - 5) / 20, a quarter of the height from the top.
    // With no match it returns the image width and -1, which is why -1 below means nothing was
    // drawn.
    auto span = [&](double volts) {
      const int row = static_cast<int>(std::lround(area.top() + area.height() * (10 - volts) / 20));
      int left = image.width(), right = -1;
      for (int x = 0; x < image.width(); ++x) {
        for (int dy = -1; dy <= 1; ++dy) {
          if (image.pixel(x, row + dy) != colour) continue;
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
      return std::pair(left, right);
    };
    EXPECT_EQ(span(5), std::pair(area.left(), area.right()));
    EXPECT_EQ(span(-5).second, -1) << "points of the first block are drawn";
  }
}

TEST(ChartSetUp, MovingTheNewLimitToItsPlaceRaisesOneChange) {
  TiPlot plot;
  QSignalSpy spy(&plot, &TiPlot::OnLimitLine1PositionChange);
  SetUpChart(&plot, Qt::red);
  ASSERT_EQ(spy.count(), 1);
  // The last argument is the new position, the one the readout handler formats.
  EXPECT_EQ(spy.at(0), (QList<QVariant>{0, 50.0, 2.5}));
}

TEST(ChartSetUp, ScrollBarColourComesFromThePaletteAndIsNeverBlack) {
  const QPalette original = QApplication::palette();
  EXPECT_EQ(ScrollBarColor(), original.color(QPalette::Active, QPalette::Mid));
  EXPECT_NE(ScrollBarColor(), QColor(Qt::black));

  QPalette dark = original;
  dark.setColor(QPalette::Mid, Qt::black);
  QApplication::setPalette(dark);
  const QColor colour = ScrollBarColor();
  // The palette is shared by the whole application, so it is put back before the check and other
  // tests keep comparing against the original colour.
  QApplication::setPalette(original);
  EXPECT_GE(colour.lightness(), 64) << colour.name().toStdString();
}

// White text smoothed onto black gives greys, so the three channels may differ by at most 16. Pure
// black does not count as text.
bool IsTextPixel(QRgb p) {
  const int r = qRed(p), g = qGreen(p), b = qBlue(p);
  return r > 0 && std::abs(r - g) <= 16 && std::abs(g - b) <= 16;
}

TEST_F(Charts, ABlackPlotAreaWithAYellowLineAtTwoAndAHalfAndTheReadoutTopRight) {
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("iPlot" + std::to_string(k + 1));
    TiPlot* plot = All()[k];
    const QImage image = plot->toPixmap().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect area = plot->axisRect()->rect();
    // 2.5 on -10..10 is 62.5 % of the height up from the bottom.
    const int lineRow =
        static_cast<int>(std::lround(area.top() + area.height() * (1 - 0.625)));

    // The bounds start inside out so that the first text pixel sets all four; textRight still at
    // -1 afterwards means no text was found.
    int textLeft = image.width(), textRight = -1, textTop = image.height(), textBottom = -1;
    int brightest = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = image.pixel(x, y);
        if (p == qRgb(0, 0, 0)) continue;
        // Yellow is tested before the grey check, which it would fail because its blue channel is
        // 0.
        if (p == qRgb(255, 255, 0)) {
          ASSERT_LE(std::abs(y - lineRow), 1) << "yellow at " << x << "," << y;
          ASSERT_TRUE(area.contains(x, y)) << "yellow at " << x << "," << y;
          continue;
        }
        // Anything else is the white readout: no axis, grid, legend or title is drawn.
        ASSERT_TRUE(IsTextPixel(p)) << "colour " << std::hex << p << " at " << std::dec << x
                                    << "," << y;
        textLeft = std::min(textLeft, x);
        textRight = std::max(textRight, x);
        textTop = std::min(textTop, y);
        textBottom = std::max(textBottom, y);
        brightest = std::max(brightest, qRed(p));
      }
    }
    // The line spans the plot area.
    int yellow = 0;
    for (int x = area.left(); x <= area.right(); ++x) {
      // The three rows are summed, so the total equals the width only when the line is one pixel
      // thick and unbroken; a gap lowers it and a second row raises it.
      for (int dy = -1; dy <= 1; ++dy) yellow += image.pixel(x, lineRow + dy) == qRgb(255, 255, 0);
    }
    EXPECT_EQ(yellow, area.width());

    // The readout ends just short of the right edge, centred at 88 % of the height.
    ASSERT_GE(textRight, 0) << "no readout drawn";
    EXPECT_GT(brightest, 200);
    EXPECT_LT(textRight, area.right());
    EXPECT_GT(textRight, area.right() - 12);
    EXPECT_GT(textRight - textLeft, 10);
    // The middle of the text's own bounds, expected 12 % of the height down from the top, with 3
    // pixels allowed for the shape of the glyphs.
    const double centre = (textTop + textBottom) / 2.0;
    EXPECT_NEAR(centre, area.top() + area.height() * (1 - 0.88), 3);
  }
}

TEST_F(Charts, AProgrammaticMoveUpdatesTheReadout) {
  iPlot2->Limit(0)->SetLine1Position(-2.5);
  EXPECT_EQ(iPlot2->Annotation(0)->Text(), Readout("-2", "50"));
  // Rounding to two decimals carries into the integer part here: 9.996 must read 10.00, not 9.99
  // or 9.100.
  iPlot2->Limit(0)->SetLine1Position(9.996);
  EXPECT_EQ(iPlot2->Annotation(0)->Text(), Readout("10", "00"));
  EXPECT_EQ(iPlot1->Annotation(0)->Text(), Readout("2", "50"));
  EXPECT_EQ(iPlot3->Annotation(0)->Text(), Readout("2", "50"));
}

TEST_F(Charts, DraggingALineChangesOnlyItsOwnReadout) {
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("iPlot" + std::to_string(k + 1));
    TiPlot* dragged = All()[k];
    // The press has to land on the line's present position to take hold of it, so each pass relies
    // on the line being at 2.5.
    const QPoint from = At(dragged, 2.5);
    const QPoint to = At(dragged, -5);
    QTest::mousePress(dragged, Qt::LeftButton, {}, from);
    QTest::mouseMove(dragged, to);
    QTest::mouseRelease(dragged, Qt::LeftButton, {}, to);

    const double position = dragged->Limit(0)->Line1Position();
    // The mouse moves in whole pixels, and 20 V over at most 125 pixels is at least 0.16 V a
    // pixel, so -5 is only met approximately. The readout is therefore compared with the position
    // actually reached.
    EXPECT_NEAR(position, -5, 0.2);
    EXPECT_EQ(dragged->Annotation(0)->Text().toStdString(),
              FloatToStrF(position, TFloatFormat::ffNumber, 5, 2));
    for (TiPlot* other : All()) {
      if (other == dragged) continue;
      EXPECT_EQ(other->Limit(0)->Line1Position(), 2.5);
      EXPECT_EQ(other->Annotation(0)->Text(), Readout("2", "50"));
    }
    dragged->Limit(0)->SetLine1Position(2.5);  // back, for the next chart
  }
}

TEST_F(Charts, DataOutsideTheRangesMovesNoAxis) {
  // The points leave the ranges on every side: X above 20 and below 0, Y above 10 and below -10,
  // the last one by a factor of 100000.
  const double points[][2] = {{100, 50}, {-5, -50}, {59.5, 0}, {0, 1e6}};
  for (const auto& p : points) iPlot1->Channel(0)->AddXY(p[0], p[1]);
  // The ranges are read after a repaint, so an axis that adjusted itself while drawing would be
  // noticed too.
  iPlot1->ReplotIfChanged();
  EXPECT_EQ(iPlot1->XAxis(0)->Min(), 0);
  EXPECT_EQ(iPlot1->XAxis(0)->Span(), 20);
  EXPECT_EQ(iPlot1->YAxis(0)->Min(), -10);
  EXPECT_EQ(iPlot1->YAxis(0)->Span(), 20);
}

}  // namespace
