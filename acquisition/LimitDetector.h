// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "FrameEvents.h"

// The default hysteresis, in volts (the README says why this much).
inline constexpr double kDefaultHysteresis = 0.05;

// Finds where channel 0 crosses each of the three limit levels, with hysteresis h: a rising
// event at the first sample at or above the level after one at or below level - h, a falling
// event at the first sample at or below the level after one at or above level + h. A sample
// gives at most one event per level (with h = 0 a signal sitting on the level alternates, one
// event a sample); NaN samples are skipped. Its state runs across frames: a crossing that spans
// a frame boundary is found in the later frame.
//
// Used by one thread at a time (the acquisition worker).
class LimitDetector {
 public:
  static constexpr int kLevels = 3;

  // A run begins with these levels; nothing is armed until the signal has been on one side.
  void Begin(const std::array<double, kLevels>& levels, double hysteresis, double scanRate);
  // A level moved: from the next Detect on, as a Level event at that frame's first scan.
  void MoveLevel(int index, double level);
  double Level(int index) const { return levels_[static_cast<size_t>(index)]; }
  // How long after a frame's first scan its scan `scan` came, at the run's rate.
  int64_t ScanOffsetNs(int32_t scan) const;

  // The events of one frame of `scans` scans of `channels` values (channel 0 first in each),
  // whose first scan is `firstScan` and which was taken at `timeNs`, appended to `events` in
  // scan order (Level events first). Returns how many did not fit under kMaxLimitEvents.
  uint64_t Detect(const double* volts, int32_t scans, int32_t channels, int64_t firstScan, int64_t timeNs,
                  std::vector<FrameEvent>& events);

  // Crossings so far this run, per level.
  uint64_t Rising(int index) const { return rising_[static_cast<size_t>(index)]; }
  uint64_t Falling(int index) const { return falling_[static_cast<size_t>(index)]; }

 private:
  enum class Armed : uint8_t { None, Rise, Fall };
  std::array<double, kLevels> levels_{};
  std::array<bool, kLevels> moved_{};
  std::array<Armed, kLevels> armed_{};
  std::array<uint64_t, kLevels> rising_{};
  std::array<uint64_t, kLevels> falling_{};
  double hysteresis_ = 0.0;
  double nsPerScan_ = 0.0;
  std::vector<double> channel0_;  // the frame's channel 0, reused
  struct Hit {
    int32_t Scan;
    EventKind Kind;
    double Value;
  };
  std::array<std::vector<Hit>, kLevels> hits_;  // a frame's crossings per level, reused
};
