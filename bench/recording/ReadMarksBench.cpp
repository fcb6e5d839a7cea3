// SPDX-License-Identifier: GPL-3.0-or-later
// What reading a replayed recording's marks costs before the window shows: an events file of
// crossings as the recorder writes them (the common case, no quotes) and one whose every row
// holds a quoted label (the slowest kind). Bytes per second here, against ReadMarks' cap of
// 256 MiB, bound the wait at open.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "EventsFile.h"

namespace {

constexpr size_t kFileBytes = 64u << 20;

std::string MakeFile(const char* name, const std::string& row) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kx-bench-" + std::to_string(getpid()) + "-" + name)).string();
  std::ofstream out(path, std::ios::binary);
  out << kEventsHeader;
  std::string block;
  while (block.size() < (1u << 20)) block += row;
  for (size_t written = 0; written < kFileBytes; written += block.size()) out << block;
  out << "5,0.1,mark,mark,,0.5,the one mark\n";
  return path;
}

void BM_ReadMarks(benchmark::State& state, const char* name, const std::string& row) {
  const std::string path = MakeFile(name, row);
  const uint64_t bytes = std::filesystem::file_size(path);
  for (auto _ : state) {
    std::string note;
    benchmark::DoNotOptimize(ReadMarks(path, note));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  std::filesystem::remove(path);
}

BENCHMARK_CAPTURE(BM_ReadMarks, crossings, "crossings.events.csv",
                  std::string("123456789,3591.123456789,limit1,rising,2.5,2.5340000000000003,\n"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadMarks, quoted_labels, "quoted.events.csv",
                  std::string("123456789,3591.123456789,limit1,rising,2.5,2.5340000000000003,\"a, \"\"b\"\" c\"\n"))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
