// SPDX-License-Identifier: GPL-3.0-or-later
// What drawing costs the GUI thread: frames of 1024 scans (and simulated blocks) fed into the
// three set-up charts, each followed by the paints the charts ask for, on the offscreen
// platform (QT_SCALE_FACTOR=2 measures a screen of twice the pixel density). A frame's budget is its acquisition time, 1024 scans at
// 34375 scans/s = 29.79 ms. The counters say how many repaints and paints a frame took.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>
#include <cmath>
#include <numbers>
#include <vector>

#include "ChartFeeding.h"
#include "ChartSetup.h"
#include "TiPlot.h"

namespace {

constexpr int kChannels = 8;
constexpr int kScans = 1024;
constexpr double kFramePeriodMs = 1000.0 * kScans / 34375;

// The three charts at their places in a shown window, set up as at start-up.
class ChartWindow {
 public:
  ChartWindow() {
    window_.resize(802, 645);
    iPlot2_ = Make(144);
    iPlot3_ = Make(264);
    iPlot1_ = Make(24);
    SetUpCharts(iPlot1_, iPlot2_, iPlot3_);
    for (TiPlot* plot : {iPlot1_, iPlot2_, iPlot3_}) {
      QObject::connect(plot, &QCustomPlot::afterReplot, [this] { ++replots_; });
      plot->installEventFilter(&paints_);
    }
    window_.show();
    Settle();
  }

  ChartSet Charts() const { return {iPlot1_, iPlot2_, iPlot3_}; }
  long Replots() const { return replots_; }
  long Paints() const { return paints_.count; }

  // Runs the event loop until the charts' repaints have been painted; returns how many
  // repaints that took.
  long Settle() {
    const long before = replots_;
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return replots_ - before;
  }

 private:
  TiPlot* Make(int top) {
    auto* plot = new TiPlot(&window_);
    plot->setGeometry(62, top, 513, 125);
    return plot;
  }

  struct PaintCounter : QObject {
    long count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++count;
      return false;
    }
  };

  PaintCounter paints_;
  QWidget window_;
  TiPlot* iPlot1_ = nullptr;
  TiPlot* iPlot2_ = nullptr;
  TiPlot* iPlot3_ = nullptr;
  long replots_ = 0;
};

// A frame whose first channel is a sine of 5 cycles per frame, as the demo board's input 0;
// `phase` shifts it, so that successive frames can differ in every point.
std::vector<double> SineFrame(double phase = 0) {
  std::vector<double> volts(kChannels * kScans);
  for (int scan = 0; scan < kScans; ++scan) {
    for (int ch = 0; ch < kChannels; ++ch) {
      volts[scan * kChannels + ch] = 8 * std::sin(2 * std::numbers::pi * 5 * scan / kScans + phase);
    }
  }
  return volts;
}

void ReportFrame(benchmark::State& state, long replots, long paints) {
  state.counters["budget_ms"] = kFramePeriodMs;
  const auto frames = static_cast<double>(state.iterations());
  state.counters["replots_per_frame"] = static_cast<double>(replots) / frames;
  state.counters["paints_per_frame"] = static_cast<double>(paints) / frames;
}

// One acquired frame, 3 x 1024 points, then the repaints, as the demo board's input 0 gives
// them: the same sine every frame, so only the noisy middle chart changes.
void BM_PlotFrameAndRepaint(benchmark::State& state) {
  ChartWindow window;
  const std::vector<double> volts = SineFrame();
  long replots = 0;
  const long paints = window.Paints();
  for (auto _ : state) {
    PlotFrame(window.Charts(), volts.data(), kChannels, kScans);
    replots += window.Settle();
  }
  ReportFrame(state, replots, window.Paints() - paints);
}
BENCHMARK(BM_PlotFrameAndRepaint)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with a signal that differs from frame to frame (a sine drifting in phase), as a
// real input's noise would: all three charts change every frame.
void BM_PlotChangingFrameAndRepaint(benchmark::State& state) {
  ChartWindow window;
  std::vector<std::vector<double>> frames;
  for (int i = 0; i < 16; ++i) frames.push_back(SineFrame(i * 0.1));
  long replots = 0;
  const long paints = window.Paints();
  size_t next = 0;
  for (auto _ : state) {
    PlotFrame(window.Charts(), frames[next].data(), kChannels, kScans);
    next = (next + 1) % frames.size();
    replots += window.Settle();
  }
  ReportFrame(state, replots, window.Paints() - paints);
}
BENCHMARK(BM_PlotChangingFrameAndRepaint)->Unit(benchmark::kMillisecond)->UseRealTime();

// One simulated block: 3 x 2048 points, then the three repaints.
void BM_PlotSimulatedAndRepaint(benchmark::State& state) {
  ChartWindow window;
  long replots = 0;
  const long paints = window.Paints();
  for (auto _ : state) {
    PlotSimulated(window.Charts());
    replots += window.Settle();
  }
  ReportFrame(state, replots, window.Paints() - paints);
}
BENCHMARK(BM_PlotSimulatedAndRepaint)->Unit(benchmark::kMillisecond)->UseRealTime();

// Appending alone, to show that points cost little next to a repaint.
void BM_PlotFrameAppendOnly(benchmark::State& state) {
  ChartWindow window;
  const std::vector<double> volts = SineFrame();
  for (auto _ : state) PlotFrame(window.Charts(), volts.data(), kChannels, kScans);
  window.Settle();
  state.SetItemsProcessed(state.iterations() * 3 * kScans);
}
BENCHMARK(BM_PlotFrameAppendOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
