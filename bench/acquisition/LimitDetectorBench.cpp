// SPDX-License-Identifier: GPL-3.0-or-later
// What finding the limit events costs the worker per frame: three levels on channel 0 of an
// 8-channel frame of 1024 scans, as the demo board's input 0 gives it (an 8 V sine, five cycles
// a frame: 30 crossings a frame), and a noisy signal around the levels that crosses far more.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "LimitDetector.h"

namespace {

constexpr int kScans = 1024;
constexpr int kChannels = 8;

std::vector<double> Frame(bool noisy) {
  std::vector<double> volts(kScans * kChannels);
  std::minstd_rand random(1);
  std::uniform_real_distribution<double> noise(-0.5, 0.5);
  for (int s = 0; s < kScans; ++s) {
    const double sine = 8.0 * std::sin(2.0 * std::numbers::pi * 5.0 * s / kScans);
    volts[static_cast<size_t>(s) * kChannels] = noisy ? 2.5 + noise(random) : sine;
  }
  return volts;
}

void BM_DetectPerFrame(benchmark::State& state) {
  const std::vector<double> volts = Frame(state.range(0) != 0);
  LimitDetector detector;
  detector.Begin({2.5, 2.5, 2.5}, kDefaultHysteresis, 34375.0);
  std::vector<FrameEvent> events;
  events.reserve(kMaxFrameEvents);
  int64_t first = 0;
  for (auto _ : state) {
    events.clear();
    benchmark::DoNotOptimize(detector.Detect(volts.data(), kScans, kChannels, first, 0, events));
    benchmark::DoNotOptimize(events.data());
    first += kScans;
  }
  state.counters["events"] = benchmark::Counter(static_cast<double>(events.size()));
}
BENCHMARK(BM_DetectPerFrame)->Arg(0)->Arg(1)->ArgName("noisy")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
