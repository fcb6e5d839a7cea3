// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "Clock.h"

namespace kxreplay {

// The speed reached, from the scans the program took in the last second or so on `clock`:
// counted in tenths of a second, so that a look costs ten additions and a take one.
class ReachedSpeed {
 public:
  static constexpr int64_t kSliceMs = 100;
  static constexpr int kSlices = 10;

  // `clock` outlives the measure.
  explicit ReachedSpeed(const Clock& clock = Clock::Steady()) : clock_(clock) {}

  // Measuring starts again now (a run began, or the position, speed or playing changed).
  void Restart() {
    since_ = NowMs();
    slices_.fill({});
  }
  void Took(uint64_t scans) {
    const int64_t nowMs = NowMs();
    Slice& s = slices_[static_cast<size_t>((nowMs / kSliceMs) % kSlices)];
    if (s.id != nowMs / kSliceMs) s = {nowMs / kSliceMs, 0};
    s.scans += scans;
  }
  // Scans a second over the last second or so; nothing before a quarter second was measured.
  std::optional<double> ScansPerSecond() const {
    const int64_t nowMs = NowMs();
    const int64_t oldest = nowMs / kSliceMs - (kSlices - 1);
    const int64_t from = std::max(since_, oldest * kSliceMs);
    if (nowMs - from < 250) return std::nullopt;
    uint64_t scans = 0;
    for (const Slice& s : slices_)
      if (s.id >= oldest) scans += s.scans;
    return static_cast<double>(scans) * 1000.0 / static_cast<double>(nowMs - from);
  }

 private:
  struct Slice {
    int64_t id = -1;  // nowMs / kSliceMs of the takes it counts
    uint64_t scans = 0;
  };
  int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  }

  const Clock& clock_;
  std::array<Slice, kSlices> slices_{};
  int64_t since_ = 0;
};

}  // namespace kxreplay
