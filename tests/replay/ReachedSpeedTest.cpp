// SPDX-License-Identifier: GPL-3.0-or-later
// The replay's speed reached, on a clock the test moves: what the program took over the last
// second or so, and nothing before a quarter second of it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "Clock.h"
#include "ReachedSpeed.h"

namespace {

using namespace std::chrono_literals;

TEST(ReachedSpeed, CountsTheLastSecondOrSoAndNothingBeforeAQuarterSecond) {
  ManualClock clock;  // starts on a whole tenth of a second
  kxreplay::ReachedSpeed speed(clock);
  speed.Restart();
  EXPECT_EQ(speed.ScansPerSecond(), std::nullopt) << "nothing measured yet";
  speed.Took(1000);
  clock.Advance(249ms);
  EXPECT_EQ(speed.ScansPerSecond(), std::nullopt) << "less than a quarter second";
  clock.Advance(1ms);
  EXPECT_EQ(speed.ScansPerSecond(), std::optional<double>(4000.0));  // 1000 scans in 0.25 s

  // 100 scans every tenth of a second for two seconds: the slices older than the last ten
  // (the first second's) no longer count.
  clock.Advance(50ms);  // on a whole tenth again
  speed.Restart();
  for (int take = 0; take < 20; ++take) {
    if (take > 0) clock.Advance(100ms);
    speed.Took(100);
  }
  clock.Advance(50ms);  // 1.95 s in: the last ten slices hold 1000 scans over 0.95 s
  EXPECT_EQ(speed.ScansPerSecond(), std::optional<double>(1000 * 1000.0 / 950));

  // A restart forgets them all.
  speed.Restart();
  clock.Advance(300ms);
  EXPECT_EQ(speed.ScansPerSecond(), std::optional<double>(0.0));
}

}  // namespace
