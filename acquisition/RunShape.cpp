// SPDX-License-Identifier: GPL-3.0-or-later
#include "RunShape.h"

#include <cmath>
#include <ctime>

std::string IsoUtc(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  // Fills the local struct, so concurrent calls share no static buffer.
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

double EffectiveRatePpm(double effectiveRate, double scanRate) {
  // Rounds in tenths of a ppm: 1000.01234 against 1000 gives 123.4, then 123, then 12.3.
  return std::round((effectiveRate / scanRate - 1.0) * 1e7) / 10;
}
