// SPDX-License-Identifier: GPL-3.0-or-later
// What the Scope's history costs: feeding the board's frames (8 channels x 1024 scans at
// 34375 scans/s, a frame every 29.79 ms) into a full ring, and asking for a whole minute over
// 1000 columns on every channel, the costliest view a chart paints.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ScopeHistory.h"

namespace {

constexpr int kChannels = 8;
constexpr int kScans = 1024;
constexpr double kRate = 34375.0;
constexpr double kFramePeriodS = kScans / kRate;

std::vector<double> MakeFrame() {
  std::vector<double> frame(kChannels * kScans);
  for (int i = 0; i < kScans; ++i)
    for (int ch = 0; ch < kChannels; ++ch)
      frame[static_cast<std::size_t>(i * kChannels + ch)] = std::sin(0.01 * i + ch);
  return frame;
}

// A ring already past its wrap, as after the first minute of a run; returns its end.
int64_t FillMinute(ScopeHistory& history, const std::vector<double>& frame) {
  history.Reset(kChannels, kRate);
  int64_t end = 0;
  while (end < static_cast<int64_t>(61 * kRate)) {
    history.Append(end, frame);
    end += kScans;
  }
  return end;
}

// Counter "cpu_pct": the share of a core that feeding the board's frames takes (time per frame
// over the frame's 29.79 ms).
void BM_FeedBoardFrames(benchmark::State& state) {
  const std::vector<double> frame = MakeFrame();
  ScopeHistory history;
  int64_t next = FillMinute(history, frame);
  for (auto _ : state) {
    history.Append(next, frame);
    next += kScans;
  }
  state.SetItemsProcessed(state.iterations() * kScans * kChannels);
  state.counters["cpu_pct"] = benchmark::Counter(
      kFramePeriodS / 100.0,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FeedBoardFrames)->Unit(benchmark::kMicrosecond);

// One whole-minute view: 60 s x 1000 columns x 8 channels, live.
void BM_MinuteOverThousandColumns(benchmark::State& state) {
  ScopeHistory history;
  FillMinute(history, MakeFrame());
  const auto width = static_cast<int>(state.range(0));
  const ColumnLayout layout = *LayOutColumns(history.EndScan(), static_cast<double>(state.range(1)), width, kRate);
  std::vector<ColumnRange> out(static_cast<std::size_t>(width));
  for (auto _ : state) {
    for (int ch = 0; ch < kChannels; ++ch) history.Columns(ch, layout, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MinuteOverThousandColumns)
    ->Args({1000, 60})
    ->Args({1000, 10})
    ->Args({1000, 1})
    ->Args({2000, 60})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
