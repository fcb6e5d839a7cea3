// SPDX-License-Identifier: GPL-3.0-or-later
// What the Scope's display filters cost: 8 channels at 34375 scans/s in frames of 1024 scans,
// the notch at 50 Hz with 3 harmonics and an order-8 band-pass (7 biquads a channel). A frame's
// budget is its acquisition time, 1024 scans at 34375 scans/s = 29.79 ms; core_pct is the
// thread CPU time a frame takes as a share of that, i.e. the % of one core the filters need at
// the board's rate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "DisplayFilters.h"

namespace {

constexpr int kChannels = 8;
constexpr int kScans = 1024;
constexpr double kRate = 34375;
constexpr double kFramePeriodS = kScans / kRate;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename T>
void Filter(benchmark::State& state) {
  DisplayFilters::Settings settings;
  settings.Notch = {true, 50, 3};
  settings.BandPass = {true, 8, 1, 5000};
  settings.Notch.On = state.range(0) & 1;
  settings.BandPass.On = state.range(0) & 2;
  DisplayFilters filters;
  std::string why;
  if (!filters.Configure(kRate, kChannels, settings, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  // A second of signal, fed round and round; each frame is filtered in a copy, as the window will.
  std::mt19937 random(1);
  std::normal_distribution<double> noise(0.0, 0.1);
  const int frames = 34;
  std::vector<T> source(static_cast<size_t>(frames) * kScans * kChannels);
  for (size_t i = 0; i < source.size(); ++i) {
    const double t = static_cast<double>(i / kChannels) / kRate;
    source[i] = static_cast<T>(std::sin(2 * std::numbers::pi * 50 * t) + noise(random));
  }
  std::vector<T> copy(static_cast<size_t>(kScans) * kChannels);
  int frame = 0;
  const double cpu0 = ThreadCpuSeconds();
  for (auto _ : state) {
    const T* from = source.data() + static_cast<size_t>(frame) * copy.size();
    std::copy(from, from + copy.size(), copy.begin());
    filters.Process(copy.data(), kScans);
    benchmark::DoNotOptimize(copy.data());
    frame = (frame + 1) % frames;
  }
  const double perFrame = (ThreadCpuSeconds() - cpu0) / static_cast<double>(state.iterations());
  state.counters["core_pct"] = 100.0 * perFrame / kFramePeriodS;
  state.counters["biquads"] = filters.Sections();
}

// Argument: 1 notch only, 2 band-pass only, 3 both.
BENCHMARK(Filter<double>)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(Filter<float>)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
