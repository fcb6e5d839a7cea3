// SPDX-License-Identifier: GPL-3.0-or-later
#include "LimitDetector.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

const char* EventSourceName(EventSource source) {
  switch (source) {
    case EventSource::Limit1: return "limit1";
    case EventSource::Limit2: return "limit2";
    case EventSource::Limit3: return "limit3";
    case EventSource::Mark: return "mark";
  }
  return "";
}

const char* EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::Rising: return "rising";
    case EventKind::Falling: return "falling";
    case EventKind::Level: return "level";
    case EventKind::Mark: return "mark";
  }
  return "";
}

void LimitDetector::Begin(const std::array<double, kLevels>& levels, double hysteresis, double scanRate) {
  levels_ = levels;
  moved_.fill(false);
  armed_.fill(Armed::None);
  rising_.fill(0);
  falling_.fill(0);
  hysteresis_ = hysteresis;
  nsPerScan_ = scanRate > 0 ? 1e9 / scanRate : 0.0;
}

void LimitDetector::MoveLevel(int index, double level) {
  if (index < 0 || index >= kLevels || level == levels_[static_cast<size_t>(index)]) return;
  levels_[static_cast<size_t>(index)] = level;
  moved_[static_cast<size_t>(index)] = true;
}

int64_t LimitDetector::ScanOffsetNs(int32_t scan) const {
  return static_cast<int64_t>(std::llround(scan * nsPerScan_));
}

uint64_t LimitDetector::Detect(const double* volts, int32_t scans, int32_t channels, int64_t firstScan,
                               int64_t timeNs, std::vector<FrameEvent>& events) {
  uint64_t dropped = 0;
  auto add = [&](int32_t scan, EventSource source, EventKind kind, double level, double value) {
    if (events.size() >= static_cast<size_t>(kMaxLimitEvents)) {
      ++dropped;
      return;
    }
    FrameEvent& e = events.emplace_back();
    e.Scan = firstScan + scan;
    e.TimeNs = timeNs + ScanOffsetNs(scan);
    e.Source = source;
    e.Kind = kind;
    e.Level = level;
    e.Value = value;
  };
  const size_t stride = channels > 0 ? static_cast<size_t>(channels) : 1;
  for (int i = 0; i < kLevels; ++i) {
    const auto ui = static_cast<size_t>(i);
    if (!moved_[ui]) continue;
    moved_[ui] = false;
    armed_[ui] = Armed::None;  // a new level is crossed only once the signal has been on one side of it
    add(0, static_cast<EventSource>(i), EventKind::Level, levels_[ui], scans > 0 ? volts[0] : NAN);
  }
  // Channel 0 side by side first: a scan is a cache line apart, read once instead of per level.
  if (channel0_.size() < static_cast<size_t>(std::max(scans, 0))) channel0_.resize(static_cast<size_t>(scans));
  for (int32_t scan = 0; scan < scans; ++scan) channel0_[static_cast<size_t>(scan)] = volts[static_cast<size_t>(scan) * stride];
  const double* samples = channel0_.data();
  // One pass per level, each into its own list in scan order: each state leaves only by one
  // comparison, which keeps the loop tight. A NaN compares false both ways, so it neither arms
  // nor crosses. A list holds at most what a frame may keep; the rest are only counted.
  for (int i = 0; i < kLevels; ++i) {
    const auto ui = static_cast<size_t>(i);
    const double level = levels_[ui];
    const double low = level - hysteresis_;
    const double high = level + hysteresis_;
    std::vector<Hit>& hits = hits_[ui];
    hits.clear();
    auto hit = [&](int32_t scan, EventKind kind, double value) {
      if (hits.size() < static_cast<size_t>(kMaxLimitEvents)) hits.push_back({scan, kind, value});
      else ++dropped;
    };
    Armed armed = armed_[ui];
    int32_t scan = 0;
    while (scan < scans) {
      if (armed == Armed::None) {
        while (scan < scans && !(samples[scan] <= low) && !(samples[scan] >= high)) ++scan;
        if (scan == scans) break;
        armed = samples[scan] <= low ? Armed::Rise : Armed::Fall;
      } else if (armed == Armed::Rise) {
        while (scan < scans && !(samples[scan] >= level)) ++scan;
        if (scan == scans) break;
        const double v = samples[scan];
        ++rising_[ui];
        hit(scan, EventKind::Rising, v);
        armed = v >= high ? Armed::Fall : Armed::None;  // one sample may cross the whole band
      } else {
        while (scan < scans && !(samples[scan] <= level)) ++scan;
        if (scan == scans) break;
        const double v = samples[scan];
        ++falling_[ui];
        hit(scan, EventKind::Falling, v);
        armed = v <= low ? Armed::Rise : Armed::None;
      }
      ++scan;
    }
    armed_[ui] = armed;
  }
  // The three lists merged into scan order; at one scan, the limits in order.
  std::array<size_t, kLevels> next{};
  for (;;) {
    int pick = -1;
    for (int i = 0; i < kLevels; ++i) {
      const auto ui = static_cast<size_t>(i);
      if (next[ui] < hits_[ui].size() &&
          (pick < 0 || hits_[ui][next[ui]].Scan < hits_[static_cast<size_t>(pick)][next[static_cast<size_t>(pick)]].Scan))
        pick = i;
    }
    if (pick < 0) break;
    const auto up = static_cast<size_t>(pick);
    const Hit& h = hits_[up][next[up]++];
    add(h.Scan, static_cast<EventSource>(pick), h.Kind, levels_[up], h.Value);
  }
  return dropped;
}
