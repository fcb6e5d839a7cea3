// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures of the three set-up charts after fixed input, for comparing what the user sees
// before and after a change of the drawing code pixel for pixel (run it from both builds and
// compare the files, e.g. with ImageMagick's `compare -metric AE`).
//
//   chart_snapshot <dir>    writes <dir>/frames.png, <dir>/limits.png, <dir>/simulated.png and
//                           <dir>/inrange.png
#include <QApplication>
#include <QDir>
#include <QWidget>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "ChartFeeding.h"
#include "ChartSetup.h"
#include "TiPlot.h"

namespace {

constexpr int kChannels = 8;
constexpr int kScans = 1024;

void Settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// A frame whose first channel is a sine of `cycles` per frame and `peak` volts, with a step
// beyond the Y range now and then (unless `steps` is false) so that clipping at the edges shows.
std::vector<double> Frame(double cycles, double peak, bool steps = true) {
  std::vector<double> volts(kChannels * kScans);
  for (int scan = 0; scan < kScans; ++scan) {
    double v = peak * std::sin(2 * std::numbers::pi * cycles * scan / kScans);
    if (steps && scan % 300 == 150) v = 14;
    volts[scan * kChannels] = v;
  }
  return volts;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: chart_snapshot <dir>\n");
    return 2;
  }
  const QDir dir(argv[1]);
  // The charts at their places in the window, as the window lays them out.
  QWidget window;
  window.resize(802, 645);
  auto make = [&](int top) {
    auto* plot = new TiPlot(&window);
    plot->setGeometry(62, top, 513, 125);
    return plot;
  };
  TiPlot* iPlot2 = make(144);
  TiPlot* iPlot3 = make(264);
  TiPlot* iPlot1 = make(24);
  SetUpCharts(iPlot1, iPlot2, iPlot3);
  for (TiPlot* plot : {iPlot1, iPlot2, iPlot3}) {
    QObject::connect(plot, &TiPlot::OnLimitLine1PositionChange,
                     [plot](int, double, double value) { ShowLimitReadout(plot, value); });
  }
  window.show();
  Settle();
  const ChartSet charts{iPlot1, iPlot2, iPlot3};

  // Two different frames in the ring, the newer drawn over the older, after a few others.
  for (int i = 0; i < 5; ++i) {
    const std::vector<double> volts = Frame(5 + i % 2, 8 - i);
    PlotFrame(charts, volts.data(), kChannels, kScans);
    Settle();
  }
  bool ok = window.grab().save(dir.filePath("frames.png"));

  // Moved limit lines (one out of range) and their readouts, then one more frame.
  iPlot1->Limit(0)->SetLine1Position(-2.5);
  iPlot2->Limit(0)->SetLine1Position(3.14159);
  iPlot3->Limit(0)->SetLine1Position(12);
  Settle();
  const std::vector<double> volts = Frame(3, 9.5);
  PlotFrame(charts, volts.data(), kChannels, kScans);
  Settle();
  ok = window.grab().save(dir.filePath("limits.png")) && ok;

  PlotSimulated(charts);
  Settle();
  ok = window.grab().save(dir.filePath("simulated.png")) && ok;

  // Frames that stay within the Y range, full scale included, as a board's inputs give them.
  for (int i = 0; i < 3; ++i) {
    const std::vector<double> inRange = Frame(5 - i, 10 - 2 * i, false);
    PlotFrame(charts, inRange.data(), kChannels, kScans);
    Settle();
  }
  ok = window.grab().save(dir.filePath("inrange.png")) && ok;
  return ok ? 0 : 1;
}
