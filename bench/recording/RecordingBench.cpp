// SPDX-License-Identifier: GPL-3.0-or-later
// What the writer alone sustains: a file sink fed frames as fast as it takes them (the cost
// recording adds to the running program is measured by record-cost.sh). The real data rate is 34375 scans/s
// of 8 channels, 33.57 frames of 1024 scans a second: 1.1 MB/s as 32-bit float.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RecordFile.h"
#include "Sha256.h"

namespace {

constexpr int kChannels = 8;
constexpr int kScans = 1024;
constexpr double kRealFramesPerSecond = 34375.0 / kScans;

RunShape Run() {
  RunShape run;
  run.ScanRate = 34375.0;
  run.ChannelCount = kChannels;
  run.ScansPerFrame = kScans;
  run.InputRange = "+-10 V";
  return run;
}

// A frame like the demo board's: 16-bit codes at +-10 V.
std::vector<double> Frame() {
  std::vector<double> v(kChannels * kScans);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::round(8.0 * std::sin(0.001 * double(i)) * 3276.8) / 3276.8;
  return v;
}

std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / ("kx-bench-" + std::to_string(getpid()) + "-" + name)).string();
}

void Report(benchmark::State& state, int64_t frames) {
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * kChannels * kScans * 4);  // as 32-bit samples
  state.counters["x_real_rate"] = benchmark::Counter(
      static_cast<double>(frames) / kRealFramesPerSecond, benchmark::Counter::kIsRate);
}

// The writer alone: one sink, frames written back to back, a fresh file every 4096 frames.
void BM_SinkWrite(benchmark::State& state, const char* name) {
  const std::vector<double> frame = Frame();
  const std::string path = TempPath(name);
  int64_t frames = 0;
  while (state.KeepRunning()) {
    state.PauseTiming();
    std::filesystem::remove(RecordTargetFor(path).Path);
    std::string error;
    auto sink = OpenRecordFile(path, Run(), error);
    if (!sink) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.ResumeTiming();
    for (int i = 0; i < 4096; ++i) {
      if (!sink->Write(int64_t(i) * kScans, frame.data(), kScans)) {
        state.SkipWithError(sink->Error().c_str());
        return;
      }
      if (i % 16 == 0) sink->Flush();  // twice a second of data, as the recorder does
    }
    sink->Close();
    frames += 4096;
  }
  std::filesystem::remove(RecordTargetFor(path).Path);
  Report(state, frames);
}
BENCHMARK_CAPTURE(BM_SinkWrite, wav, "bench.wav")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SinkWrite, csv, "bench.csv")->Unit(benchmark::kMillisecond)->UseRealTime();

// What the manifest's checksum adds to each frame the writer writes: the SHA-256 of one WAV
// frame's data (1024 scans x 8 float32). At the board's 33.6 frames a second, the share of a
// core is 33.6 x this time.
void BM_ChecksumPerWavFrame(benchmark::State& state) {
  std::vector<float> frame(1024 * 8, 1.25f);
  Sha256 sha;
  for (auto _ : state) {
    sha.Add(frame.data(), frame.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size() * sizeof(float)));
}
BENCHMARK(BM_ChecksumPerWavFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
