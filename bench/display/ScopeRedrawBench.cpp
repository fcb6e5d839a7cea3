// SPDX-License-Identifier: GPL-3.0-or-later
// What one redraw of the Scope's time view costs on the GUI thread: the window (1000 x 760, its
// defaults: 8 lanes, +-10 V) over a feed holding a full minute of the demo board's 8 signals at
// 34375 scans/s with the crossings the program finds in them (channel 0's 167.8 Hz sine through
// the three charts' limits at 2.5 V: about 1000 events a second, the newest 20000 kept), or
// (events 0) the same signals without any, each redraw the window's own Redraw() (min/max per column for every lane, the
// lanes' columns, the time axis, the events) followed by an immediate paint of the plot (layout,
// every axis rect, the traces written into the pixels), on the offscreen platform (or, with
// QT_QPA_PLATFORM=xcb and a DISPLAY, on an X server, as the program draws).
//
// Counter "core_pct": the share of one core that the window's redraws (one per
// ScopeWindow::kRedrawMs) would take at that cost. The live view redraws only when a frame came in
// since the last redraw; at the board's 33.6 frames a second that is every tick.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QTemporaryDir>
#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>
#include <qcustomplot.h>

#include "KxDriverApi.h"
#include "LimitDetector.h"
#include "ScopeFeed.h"
#include "ScopeWindow.h"
#include "Session.h"
#include "TestSignals.h"

namespace {

constexpr int kChannels = 8;
constexpr int kScans = 1024;
constexpr double kRate = 34375.0;
constexpr double kRedrawPeriodS = ScopeWindow::kRedrawMs / 1000.0;
const int kMinuteFrames = static_cast<int>(61 * kRate / kScans) + 1;

// Feeds frames [from, to) of the board's signals, with the crossings when `events`, and waits
// until the feed's thread has taken them.
void FeedFrames(ScopeFeed& feed, LimitDetector& detector, bool events, int from, int to);

// The feed with a minute and a frame of the board's signals, its thread done with them.
void FeedMinute(ScopeFeed& feed, LimitDetector& detector, bool events) {
  RunShape shape;
  shape.Run = 1;
  shape.ChannelCount = kChannels;
  for (uint32_t c = 0; c < kChannels; ++c) shape.ChannelList.push_back(c);
  shape.ScanRate = kRate;
  shape.ScansPerFrame = kScans;
  shape.InputRange = "+-10 V";
  feed.BeginRun(shape);
  // The program's default limits: every chart's line at 2.5 V.
  detector.Begin({2.5, 2.5, 2.5}, kDefaultHysteresis, kRate);
  FeedFrames(feed, detector, events, 0, kMinuteFrames);
}

void FeedFrames(ScopeFeed& feed, LimitDetector& detector, bool events, int from, int to) {
  std::vector<double> volts(static_cast<size_t>(kScans * kChannels));
  std::vector<FrameEvent> found;
  const uint64_t taken = feed.Taken();
  for (int f = from; f < to; ++f) {
    const int64_t first = int64_t{f} * kScans;
    for (int s = 0; s < kScans; ++s)
      for (uint32_t c = 0; c < kChannels; ++c)
        volts[static_cast<size_t>(s * kChannels) + c] = kxdemo::TestSignalVolts(c, static_cast<uint64_t>(first + s));
    TapFrame frame;
    frame.Volts = volts.data();
    frame.Scans = kScans;
    frame.FirstScan = first;
    found.clear();
    if (events) detector.Detect(volts.data(), kScans, kChannels, first, 0, found);
    frame.Events = found;
    // Never more in flight than the feed has slots: every frame is kept.
    while (feed.Taken() - taken + ScopeFeed::kSlots / 2 <= static_cast<uint64_t>(f - from))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    feed.Offer(frame);
  }
  while (feed.Taken() - taken < static_cast<uint64_t>(to - from)) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

struct Scope {
  explicit Scope(bool withEvents);
  KxDriverApi api{};  // no board: the window only asks the session for the run's state
  Session session{api, 0};
  ScopeFeed feed;
  LimitDetector detector;
  bool events = false;
  int frames = 0;  // fed so far
  std::unique_ptr<ScopeWindow> window;
};

Scope::Scope(bool withEvents) {
  window = std::make_unique<ScopeWindow>(feed, session);
  window->resize(1000, 760);
  window->show();  // watches the feed
  QCoreApplication::processEvents();
  events = withEvents;
  FeedMinute(feed, detector, events);
  frames = kMinuteFrames;
  window->Redraw();  // the run's lanes
  window->TimePlot()->repaint();
  QCoreApplication::processEvents();
}

// Made in main, after the application and before the benchmarks; gone before the application.
// [0]: no events; [1]: the crossings.
std::array<Scope*, 2> g_scopes{};

// Arguments: the span in milliseconds; events (1) or none (0).
void BM_RedrawAndReplot(benchmark::State& state) {
  Scope& scope = *g_scopes[static_cast<size_t>(state.range(1))];
  const double span = static_cast<double>(state.range(0)) / 1000.0;
  scope.window->SetSpan(span);
  QCustomPlot* plot = scope.window->TimePlot();
  for (auto _ : state) {
    // The same newest scan again: SetSpan makes the window draw it anew, as a new frame would.
    scope.window->SetSpan(span);
    scope.window->Redraw();
    plot->repaint();
    // Redraw asked for a paint from the event loop, which the one above has done: drop it.
    QCoreApplication::removePostedEvents(nullptr, QEvent::UpdateRequest);
  }
  state.counters["core_pct"] = benchmark::Counter(
      kRedrawPeriodS / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["lane_width_px"] = plot->axisRect(1)->width();
}
BENCHMARK(BM_RedrawAndReplot)
    ->ArgNames({"span_ms", "events"})
    ->ArgsProduct({{10, 1000, 60000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// The window's part alone (columns from the history, the graphs' data, the axes' ticks), no
// replot: what the replot adds is the difference.
void BM_RedrawOnly(benchmark::State& state) {
  Scope& scope = *g_scopes[static_cast<size_t>(state.range(1))];
  const double span = static_cast<double>(state.range(0)) / 1000.0;
  for (auto _ : state) {
    scope.window->SetSpan(span);
    scope.window->Redraw();
    QCoreApplication::removePostedEvents(nullptr, QEvent::UpdateRequest);
  }
}
BENCHMARK(BM_RedrawOnly)
    ->ArgNames({"span_ms", "events"})
    ->ArgsProduct({{10, 1000, 60000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// The live view as it runs: each iteration feeds a redraw period's frames (3 or 4, 3.36 on
// average; not timed), then times the window's Redraw() and the paint of what it left to paint,
// as the event loop does it: after a redraw that moved the picture, only the newest columns,
// the events' strip and the time labels. The counter "scrolled" is the share of redraws that
// moved the picture rather than painting the lanes whole.
void BM_LiveRedrawAndPaint(benchmark::State& state) {
  Scope& scope = *g_scopes[static_cast<size_t>(state.range(1))];
  scope.window->SetSpan(static_cast<double>(state.range(0)) / 1000.0);
  scope.window->Redraw();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  const double perRedraw = kRate * kRedrawPeriodS / kScans;
  double due = scope.frames;
  int64_t scrolled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    due += perRedraw;
    const int to = static_cast<int>(due);
    FeedFrames(scope.feed, scope.detector, scope.events, scope.frames, to);
    scope.frames = to;
    state.ResumeTiming();
    scope.window->Redraw();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    scrolled += scope.window->Scrolled() >= 0;
  }
  state.counters["core_pct"] = benchmark::Counter(
      kRedrawPeriodS / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["scrolled"] = static_cast<double>(scrolled) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LiveRedrawAndPaint)
    ->ArgNames({"span_ms", "events"})
    ->ArgsProduct({{1000, 60000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Offscreen unless told (QT_QPA_PLATFORM=xcb under an X server adds what the window's paint
  // and its flush to the server cost).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The window's defaults (every lane, a 1 s span): no settings of the user's.
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Scope without(false), with(true);
    g_scopes = {&without, &with};
    benchmark::RunSpecifiedBenchmarks();
    g_scopes = {};
  }
  benchmark::Shutdown();
  return 0;
}
