#include "LimitDetector.h"

#include <cmath>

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
    if (events.size() >= static_cast<size_t>(kMaxFrameEvents)) {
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
  // Per level: its bounds, so that the loop compares only.
  std::array<double, kLevels> low{}, high{};
  for (size_t ui = 0; ui < kLevels; ++ui) {
    low[ui] = levels_[ui] - hysteresis_;
    high[ui] = levels_[ui] + hysteresis_;
  }
  for (int32_t scan = 0; scan < scans; ++scan) {
    const double v = volts[static_cast<size_t>(scan) * stride];
    if (std::isnan(v)) continue;
    for (int i = 0; i < kLevels; ++i) {
      const auto ui = static_cast<size_t>(i);
      Armed& armed = armed_[ui];
      if (armed == Armed::Rise && v >= levels_[ui]) {
        ++rising_[ui];
        add(scan, static_cast<EventSource>(i), EventKind::Rising, levels_[ui], v);
        armed = v >= high[ui] ? Armed::Fall : Armed::None;  // one sample may cross the whole band
      } else if (armed == Armed::Fall && v <= levels_[ui]) {
        ++falling_[ui];
        add(scan, static_cast<EventSource>(i), EventKind::Falling, levels_[ui], v);
        armed = v <= low[ui] ? Armed::Rise : Armed::None;
      } else if (v <= low[ui]) {
        armed = Armed::Rise;
      } else if (v >= high[ui]) {
        armed = Armed::Fall;
      }
    }
  }
  return dropped;
}
