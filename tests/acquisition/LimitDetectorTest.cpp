// SPDX-License-Identifier: GPL-3.0-or-later
// Where channel 0 crosses the limit levels: one table of signals and the events each gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "LimitDetector.h"

namespace {

// An event as the table writes it: "<scan> <source> <kind>", e.g. "3 limit1 rising".
std::string Brief(const FrameEvent& e) {
  return std::to_string(e.Scan) + " " + EventSourceName(e.Source) + " " + EventKindName(e.Kind);
}

struct Case {
  const char* name;
  double level;
  double hysteresis;
  std::vector<std::vector<double>> frames;  // channel 0 of each frame, one channel a scan
  std::vector<std::string> events;          // limit 1's, over the whole run
  double movedTo = NAN;                     // the level set before the second frame, if any
};

TEST(LimitDetector, FindsEachCrossingOnceWithHysteresis) {
  const double n = NAN;
  const std::vector<Case> cases = {
      {"a crossing across a frame boundary", 2.5, 0.1, {{0, 1, 2}, {3, 4}}, {"3 limit1 rising"}},
      {"up and down", 2.5, 0.1, {{0, 3, 0, 3, 0}}, {"1 limit1 rising", "2 limit1 falling", "3 limit1 rising", "4 limit1 falling"}},
      {"chatter inside the band", 2.5, 0.5, {{0, 2.6, 2.4, 2.6, 2.4, 2.6, 3.5, 2.4}}, {"1 limit1 rising", "7 limit1 falling"}},
      {"flat exactly at the level", 2.5, 0.1, {{2.5, 2.5, 2.5, 2.5}}, {}},
      {"flat at the level with h = 0: one event a sample at most", 2.5, 0.0, {{2.5, 2.5, 2.5, 2.5}},
       {"1 limit1 rising", "2 limit1 falling", "3 limit1 rising"}},
      {"h = 0 counts a touch", 2.5, 0.0, {{2, 2.5, 2}}, {"1 limit1 rising", "2 limit1 falling"}},
      {"NaN samples are passed over", 2.5, 0.1, {{0, n, n, 3, n, 0}}, {"3 limit1 rising", "5 limit1 falling"}},
      {"a step across the whole band in one sample", 2.5, 1.0, {{0, 9, 0}}, {"1 limit1 rising", "2 limit1 falling"}},
      {"a run starting above the level", 2.5, 0.1, {{5, 5, 0, 5}}, {"2 limit1 falling", "3 limit1 rising"}},
      {"a run starting inside the band", 2.5, 0.5, {{2.6, 2.4, 2.6, 0, 3}}, {"4 limit1 rising"}},
      {"a level moved mid-run: an event, then crossings of the new level", 2.5, 0.1,
       {{0, 3, 0}, {0, 6, 0}}, {"1 limit1 rising", "2 limit1 falling", "3 limit1 level", "4 limit1 rising",
                                "5 limit1 falling"}, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitDetector d;
    d.Begin({c.level, 100, -100}, c.hysteresis, 1e9);  // limits 2 and 3 out of reach
    std::vector<FrameEvent> events;
    int64_t first = 0;
    for (size_t f = 0; f < c.frames.size(); ++f) {
      if (f == 1 && !std::isnan(c.movedTo)) d.MoveLevel(0, c.movedTo);
      const auto& v = c.frames[f];
      EXPECT_EQ(d.Detect(v.data(), static_cast<int32_t>(v.size()), 1, first, 1000 * first, events), 0u);
      first += static_cast<int64_t>(v.size());
    }
    std::vector<std::string> brief;
    for (const FrameEvent& e : events) brief.push_back(Brief(e));
    EXPECT_EQ(brief, c.events);
  }
}

// Each event carries its level and sample, and its time from the frame's at the scan rate; the
// three levels are watched at once on channel 0 of a multi-channel frame.
TEST(LimitDetector, EventsCarryLevelValueAndTimeForEachLimit) {
  LimitDetector d;
  d.Begin({1.0, 2.0, 3.0}, 0.0, 1000.0);  // a scan a millisecond
  // Two channels a scan: channel 1 holds large values that must not count.
  const std::vector<double> v = {0, 99, 2.5, -99, 3.5, 99};
  std::vector<FrameEvent> events;
  d.Detect(v.data(), 3, 2, 10, 5'000'000'000, events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Source, EventSource::Limit1);
  EXPECT_EQ(events[0].Scan, 11);
  EXPECT_EQ(events[0].TimeNs, 5'001'000'000);
  EXPECT_EQ(events[0].Level, 1.0);
  EXPECT_EQ(events[0].Value, 2.5);
  EXPECT_EQ(events[1].Source, EventSource::Limit2);
  EXPECT_EQ(events[2].Source, EventSource::Limit3);
  EXPECT_EQ(events[2].Scan, 12);
  EXPECT_EQ(events[2].TimeNs, 5'002'000'000);
  EXPECT_EQ(d.Rising(2), 1u);
  EXPECT_EQ(d.Falling(2), 0u);
}

// With h = 0 a signal chattering on every level gives at most one event per sample and level,
// and a frame keeps at most kMaxLimitEvents: the rest are counted.
TEST(LimitDetector, AChatteringSignalIsBoundedAndTheOverflowCounted) {
  LimitDetector d;
  d.Begin({0.0, 0.0, 0.0}, 0.0, 1000.0);
  std::vector<double> v(1024);
  for (size_t i = 0; i < v.size(); ++i) v[i] = i % 2 == 0 ? -1.0 : 1.0;
  std::vector<FrameEvent> events;
  const uint64_t dropped = d.Detect(v.data(), 1024, 1, 0, 0, events);
  EXPECT_EQ(events.size(), static_cast<size_t>(kMaxLimitEvents));
  EXPECT_EQ(events.size() + dropped, 3u * 1023);  // every sample after the first, on each level
  EXPECT_EQ(d.Rising(0) + d.Falling(0), 1023u);   // counted all the same
}

}  // namespace
