// SPDX-License-Identifier: GPL-3.0-or-later
// What the Scope's spectrum costs: 8 channels at 34375 scans/s in interleaved frames of 1024
// scans, N = 4096 at half overlap (16.8 segments per channel per second), and 10 spectrum
// updates a second (each channel's ASD read into a reused buffer, plus its peak). One iteration
// is one second of signal, so the counter core_pct is the CPU time per second of signal as a
// percentage of one core (the goal is at most 0.5 %).
//
//   cmake --build build -j2 --target bench_spectrum && build/bench/display/bench_spectrum
//
// BM_EightSpectra is the design in use: one Spectrum per channel, reading its channel out of
// the interleaved frame through the stride, averaging 8 segments by count (exponential:0) or
// exponentially (exponential:1). BM_OneBatchForEight stands for the alternative, one
// object for all channels: it de-interleaves into 8 buffers and transforms the 8 segments with
// a single batched plan (fftwf_plan_many_dft_r2c), averaging as Spectrum does. The BM_Fft and
// BM_Plan pairs compare FFTW_ESTIMATE with FFTW_MEASURE: what a transform costs with each
// plan, and what making the plan costs (wisdom forgotten each time, as at a program's start).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "Spectrum.h"

namespace {

constexpr std::size_t kChannels = 8;
constexpr std::size_t kScans = 1024;
constexpr std::size_t kRate = 34375;
constexpr std::size_t kSize = 4096;
constexpr std::size_t kUpdatesPerSecond = 10;

// One second of 8 channels of noisy sines, as interleaved frames of volts.
std::vector<double> oneSecond() {
  std::mt19937 gen(1);
  std::normal_distribution<double> noise(0.0, 0.01);
  std::vector<double> v(kRate * kChannels);
  for (std::size_t s = 0; s < kRate; ++s) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      const double t = static_cast<double>(s) / kRate;
      v[s * kChannels + c] =
          std::sin(2.0 * std::numbers::pi * (100.0 + 50.0 * static_cast<double>(c)) * t) +
          noise(gen);
    }
  }
  return v;
}

void reportCorePercent(benchmark::State& state) {
  // Inverted rate: CPU seconds per iteration (one second of signal), times 100.
  state.counters["core_pct"] =
      benchmark::Counter(0.01, benchmark::Counter::kIsIterationInvariantRate |
                                   benchmark::Counter::kInvert);
}

// Feeds one second frame by frame; after the frame that crosses each tenth of a second, reads
// the spectra as the window would.
template <typename Feed, typename Read>
void runSecond(const std::vector<double>& second, Feed&& feed, Read&& read) {
  std::size_t nextUpdate = kRate / kUpdatesPerSecond;
  for (std::size_t scan = 0; scan < kRate; scan += kScans) {
    const std::size_t n = std::min(kScans, kRate - scan);
    feed(second.data() + scan * kChannels, n);
    if (scan + n >= nextUpdate) {
      read();
      nextUpdate += kRate / kUpdatesPerSecond;
    }
  }
}

void BM_EightSpectra(benchmark::State& state) {
  const std::vector<double> second = oneSecond();
  Spectrum::Settings settings;
  settings.sampleRate = kRate;
  settings.size = kSize;
  settings.averaging =
      state.range(0) == 0 ? Spectrum::Averaging::Count : Spectrum::Averaging::Exponential;
  std::vector<Spectrum> spectra;
  for (std::size_t c = 0; c < kChannels; ++c) {
    spectra.emplace_back(settings);
  }
  std::vector<float> shown;
  double sink = 0.0;
  for (auto _ : state) {
    runSecond(
        second,
        [&](const double* frame, std::size_t scans) {
          for (std::size_t c = 0; c < kChannels; ++c) {
            spectra[c].feed(frame + c, scans, kChannels);
          }
        },
        [&] {
          for (const Spectrum& s : spectra) {
            s.asd(shown);
            sink += s.peak()->amplitude + shown[7];
          }
        });
  }
  benchmark::DoNotOptimize(sink);
  reportCorePercent(state);
}
BENCHMARK(BM_EightSpectra)->ArgName("exponential")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The batched alternative, reduced to its work: de-interleave, window, one plan for 8
// transforms, power, exponential average, and at each update sqrt of all bins.
void BM_OneBatchForEight(benchmark::State& state) {
  const std::vector<double> second = oneSecond();
  constexpr std::size_t kBins = kSize / 2 + 1;
  float* in = fftwf_alloc_real(kSize * kChannels);
  fftwf_complex* out = fftwf_alloc_complex(kBins * kChannels);
  const int n = static_cast<int>(kSize);
  fftwf_plan plan = fftwf_plan_many_dft_r2c(1, &n, kChannels, in, nullptr, 1, n, out, nullptr,
                                            1, kBins, FFTW_ESTIMATE);
  std::vector<float> window(kSize);
  for (std::size_t i = 0; i < kSize; ++i) {
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi *
                                                         static_cast<double>(i) / kSize));
  }
  std::vector<float> pending(kSize * kChannels);
  std::vector<double> average(kBins * kChannels);
  std::vector<float> shown(kBins);
  std::size_t filled = 0;
  double sink = 0.0;
  for (auto _ : state) {
    runSecond(
        second,
        [&](const double* frame, std::size_t scans) {
          while (scans > 0) {
            const std::size_t take = std::min(scans, kSize - filled);
            for (std::size_t s = 0; s < take; ++s) {
              for (std::size_t c = 0; c < kChannels; ++c) {
                pending[c * kSize + filled + s] = static_cast<float>(frame[s * kChannels + c]);
              }
            }
            frame += take * kChannels;
            scans -= take;
            filled += take;
            if (filled == kSize) {
              for (std::size_t c = 0; c < kChannels; ++c) {
                for (std::size_t i = 0; i < kSize; ++i) {
                  in[c * kSize + i] = pending[c * kSize + i] * window[i];
                }
                std::copy_n(&pending[c * kSize + kSize / 2], kSize / 2, &pending[c * kSize]);
              }
              fftwf_execute(plan);
              for (std::size_t k = 0; k < kBins * kChannels; ++k) {
                const float p = out[k][0] * out[k][0] + out[k][1] * out[k][1];
                average[k] += 0.25 * (p - average[k]);
              }
              filled = kSize / 2;
            }
          }
        },
        [&] {
          for (std::size_t c = 0; c < kChannels; ++c) {
            for (std::size_t k = 0; k < kBins; ++k) {
              shown[k] = static_cast<float>(std::sqrt(average[c * kBins + k]));
            }
            sink += shown[7];
          }
        });
  }
  benchmark::DoNotOptimize(sink);
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
  reportCorePercent(state);
}
BENCHMARK(BM_OneBatchForEight)->Unit(benchmark::kMillisecond);

void fft(benchmark::State& state, unsigned flags) {
  const auto size = static_cast<std::size_t>(state.range(0));
  float* in = fftwf_alloc_real(size);
  fftwf_complex* out = fftwf_alloc_complex(size / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in, out, flags);
  for (std::size_t i = 0; i < size; ++i) {
    in[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  }
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out[1][0]);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

void BM_FftEstimate(benchmark::State& state) { fft(state, FFTW_ESTIMATE); }
void BM_FftMeasure(benchmark::State& state) { fft(state, FFTW_MEASURE); }
BENCHMARK(BM_FftEstimate)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FftMeasure)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

void plan(benchmark::State& state, unsigned flags) {
  const auto size = static_cast<std::size_t>(state.range(0));
  float* in = fftwf_alloc_real(size);
  fftwf_complex* out = fftwf_alloc_complex(size / 2 + 1);
  for (auto _ : state) {
    fftwf_forget_wisdom();
    fftwf_plan p = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in, out, flags);
    fftwf_destroy_plan(p);
  }
  fftwf_free(in);
  fftwf_free(out);
}

void BM_PlanEstimate(benchmark::State& state) { plan(state, FFTW_ESTIMATE); }
void BM_PlanMeasure(benchmark::State& state) { plan(state, FFTW_MEASURE); }
BENCHMARK(BM_PlanEstimate)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanMeasure)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
