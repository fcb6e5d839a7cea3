// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChartFeeding.h"

#include <cmath>

#include "TiPlot.h"

namespace {

// One repaint per chart for the whole block, after its last point.
void ReplotCharts(const ChartSet& charts) {
  for (TiPlot* plot : {charts.iPlot1, charts.iPlot2, charts.iPlot3}) plot->ReplotIfChanged();
}

}  // namespace

double RandomNoise(double scale) {
  static std::minstd_rand generator;  // default state: the same noise on every run
  // The remainder keeps r within 0..999. At scale 1000 the product is r x 0.001, so r = 500
  // returns 0.5 and the largest raise is 0.999.
  const auto r = static_cast<double>(generator() % 1000);
  return r * 0.001 * scale * 0.001;
}

void PlotFrame(const ChartSet& charts, const double* volts, int32_t channelCount,
               int32_t scansPerFrame) {
  double x = 0.0;
  int64_t index = 0;
  for (int32_t scan = 0; scan < scansPerFrame; ++scan) {
    // Scans are interleaved, so stepping by channelCount stays on the first channel: with 8
    // channels, scan 2 reads volts[16]. A scansPerFrame of 0 reads nothing and only reaches the
    // replot.
    const double v = volts[index];
    charts.iPlot1->Channel(0)->AddXY(x, v);
    charts.iPlot2->Channel(0)->AddXY(x, RandomNoise(1000) + v);
    charts.iPlot3->Channel(0)->AddXY(x, v);
    x = x + kXStep;
    index += channelCount;
  }
  ReplotCharts(charts);
}

void PlotSimulated(const ChartSet& charts) {
  double x = 0.0;
  for (int i = 0; i < 2048; ++i) {
    // Each chart draws its own noise, so iPlot1 and iPlot2 share a sine but differ point by point.
    // The 2048 points fill the ring buffer that SetUpChart gives each chart.
    charts.iPlot1->Channel(0)->AddXY(x, RandomNoise(1000) + 6 * std::sin(3 * x));
    charts.iPlot2->Channel(0)->AddXY(x, RandomNoise(1000) + 6 * std::sin(3 * x));
    charts.iPlot3->Channel(0)->AddXY(x, RandomNoise(1000) + 6 * std::sin(4 * x));
    x = x + kXStep;
  }
  ReplotCharts(charts);
}
