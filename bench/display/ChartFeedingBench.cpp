// What drawing costs the GUI thread: frames of 1024 scans (and simulated blocks) fed into the
// three set-up charts, each followed by the charts' queued repaints, on the offscreen platform.
// A frame's budget is its acquisition time, 1024 scans at 34375 scans/s = 29.79 ms.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>
#include <cmath>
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
    }
    window_.show();
    Settle();
  }

  ChartSet Charts() const { return {iPlot1_, iPlot2_, iPlot3_}; }
  long Replots() const { return replots_; }

  // Runs the event loop until the queued repaints of all three charts have run and been
  // painted; returns how many repaints that took.
  long Settle() {
    const long before = replots_;
    QCoreApplication::processEvents();  // queued repaints
    QCoreApplication::processEvents();  // the paint events they ask for
    return replots_ - before;
  }

 private:
  TiPlot* Make(int top) {
    auto* plot = new TiPlot(&window_);
    plot->setGeometry(62, top, 513, 125);
    return plot;
  }

  QWidget window_;
  TiPlot* iPlot1_ = nullptr;
  TiPlot* iPlot2_ = nullptr;
  TiPlot* iPlot3_ = nullptr;
  long replots_ = 0;
};

std::vector<double> SineFrame() {
  std::vector<double> volts(kChannels * kScans);
  for (int scan = 0; scan < kScans; ++scan) {
    for (int ch = 0; ch < kChannels; ++ch) volts[scan * kChannels + ch] = 6 * std::sin(scan * 0.0873);
  }
  return volts;
}

void ReportFrame(benchmark::State& state, long replots) {
  state.counters["budget_ms"] = kFramePeriodMs;
  state.counters["replots_per_frame"] =
      static_cast<double>(replots) / static_cast<double>(state.iterations());
}

// One acquired frame: 3 x 1024 points, then the three repaints.
void BM_PlotFrameAndRepaint(benchmark::State& state) {
  ChartWindow window;
  const std::vector<double> volts = SineFrame();
  long replots = 0;
  for (auto _ : state) {
    PlotFrame(window.Charts(), volts.data(), kChannels, kScans);
    replots += window.Settle();
  }
  ReportFrame(state, replots);
}
BENCHMARK(BM_PlotFrameAndRepaint)->Unit(benchmark::kMillisecond)->UseRealTime();

// One simulated block: 3 x 2048 points, then the three repaints.
void BM_PlotSimulatedAndRepaint(benchmark::State& state) {
  ChartWindow window;
  long replots = 0;
  for (auto _ : state) {
    PlotSimulated(window.Charts());
    replots += window.Settle();
  }
  ReportFrame(state, replots);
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
