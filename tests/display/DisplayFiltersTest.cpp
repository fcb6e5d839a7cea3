// SPDX-License-Identifier: GPL-3.0-or-later
#include "DisplayFilters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using Settings = DisplayFilters::Settings;

Settings NotchOnly(double mains, int harmonics) {
  Settings s;
  s.Notch = {true, mains, harmonics};
  return s;
}

Settings BandOnly(int order, double low, double high) {
  Settings s;
  s.BandPass = {true, order, low, high};
  return s;
}

// The gain in dB of the filters at `hz`, measured on a generated sine: `settle` seconds for the
// transient to die out, then a least-squares fit of sine and cosine over `measure` seconds
// (exact for a pure tone whatever the number of periods in the window).
double GainDb(const Settings& settings, double rate, double hz, double settle, double measure) {
  DisplayFilters f;
  std::string why;
  EXPECT_TRUE(f.Configure(rate, 1, settings, why)) << why;
  const auto skip = static_cast<size_t>(settle * rate);
  const auto n = skip + static_cast<size_t>(measure * rate);
  std::vector<double> x(n);
  const double w = 2 * std::numbers::pi * hz / rate;
  for (size_t i = 0; i < n; ++i) x[i] = std::sin(w * static_cast<double>(i));
  f.Process(x.data(), static_cast<int64_t>(n));
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t i = skip; i < n; ++i) {
    const double s = std::sin(w * static_cast<double>(i));
    const double c = std::cos(w * static_cast<double>(i));
    ss += s * s;
    cc += c * c;
    sc += s * c;
    ys += x[i] * s;
    yc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  return 20 * std::log10(std::hypot(a, b));
}

// --- The notch -------------------------------------------------------------------------------

struct NotchCase {
  double rate;
  double mains;
  int harmonics;
  double toneHz;
  bool stopped;  // true: at least 40 dB down; false: within 0.1 dB
};

class NotchGain : public testing::TestWithParam<NotchCase> {};

TEST_P(NotchGain, StopsMainsAndPassesTenHertz) {
  const NotchCase& c = GetParam();
  const double db = GainDb(NotchOnly(c.mains, c.harmonics), c.rate, c.toneHz, 2.0, 1.0);
  if (c.stopped) {
    EXPECT_LE(db, -40.0) << c.toneHz << " Hz at " << c.rate << " scans/s";
  } else {
    EXPECT_LE(std::abs(db), 0.1) << c.toneHz << " Hz at " << c.rate << " scans/s";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotchGain,
    testing::Values(NotchCase{34375, 50, 1, 50, true}, NotchCase{34375, 50, 3, 50, true},
                    NotchCase{34375, 50, 3, 100, true}, NotchCase{34375, 50, 3, 150, true},
                    NotchCase{34375, 50, 3, 10, false}, NotchCase{34375, 60, 3, 180, true},
                    NotchCase{34375, 60, 40, 10, false},  // every notch the rate allows
                    NotchCase{1000, 50, 1, 50, true}, NotchCase{1000, 50, 3, 150, true},
                    NotchCase{1000, 50, 3, 10, false}, NotchCase{1000, 60, 8, 480, true},
                    NotchCase{1000, 60, 8, 10, false}));

// --- The band-pass ---------------------------------------------------------------------------

struct BandCase {
  double rate;
  int order;
  double low;
  double high;
};

class BandPassEdges : public testing::TestWithParam<BandCase> {};

// Sweeps each edge from 3 % below to 3 % above in steps of 0.5 % and finds where the gain
// crosses -3 dB.
TEST_P(BandPassEdges, MinusThreeDecibelsWithinTwoPercentOfEachEdge) {
  const BandCase& c = GetParam();
  const Settings s = BandOnly(c.order, c.low, c.high);
  // The slowest poles sit near the low edge, or, for a narrow band, anywhere in it.
  const double settle = 20.0 / std::min(c.low, c.high - c.low);
  for (const double edge : {c.low, c.high}) {
    double crossing = 0;
    double previousHz = 0;
    double previousDb = 0;
    for (int j = -6; j <= 6; ++j) {
      const double hz = edge * (1 + 0.005 * j);
      const double db = GainDb(s, c.rate, hz, settle, settle / 2) + 3.0;
      if (j > -6 && (db > 0) != (previousDb > 0)) {
        EXPECT_EQ(crossing, 0) << "two crossings near " << edge << " Hz";
        crossing = previousHz + (hz - previousHz) * previousDb / (previousDb - db);
      }
      previousHz = hz;
      previousDb = db;
    }
    ASSERT_NE(crossing, 0) << "no -3 dB crossing within 3 % of " << edge << " Hz";
    EXPECT_NEAR(crossing / edge, 1.0, 0.02) << "edge " << edge << " Hz, order " << c.order;
  }
  // Mid-band (the geometric centre) passes at unit gain.
  EXPECT_NEAR(GainDb(s, c.rate, std::sqrt(c.low * c.high), settle, settle / 2), 0.0, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Table, BandPassEdges,
                         testing::Values(BandCase{34375, 2, 20, 5000}, BandCase{34375, 4, 20, 5000},
                                         BandCase{34375, 8, 20, 5000}, BandCase{34375, 6, 100, 120},
                                         BandCase{1000, 2, 2, 200}, BandCase{1000, 4, 2, 200},
                                         BandCase{1000, 8, 2, 200},
                                         // a narrow band: the edges stay put however close
                                         BandCase{1000, 8, 40, 60}, BandCase{1000, 4, 1, 490}));

TEST(DisplayFilters, OrderSetsTheNumberOfSectionsAndTheSlope) {
  std::string why;
  DisplayFilters f;
  ASSERT_TRUE(f.Configure(1000, 1, BandOnly(8, 10, 100), why)) << why;
  EXPECT_EQ(f.Sections(), 4);
  ASSERT_TRUE(f.Configure(1000, 1, BandOnly(2, 10, 100), why)) << why;
  EXPECT_EQ(f.Sections(), 1);
  // An octave above the high edge (more, once warped, this near Nyquist) the prototype's order
  // N/2 shows: 1 / sqrt(1 + x^N) with x = 2.43 for these edges, -8.4 dB for order 2, -30.8 for 8.
  EXPECT_NEAR(GainDb(BandOnly(2, 10, 100), 1000, 200, 2, 1), -8.4, 0.2);
  EXPECT_NEAR(GainDb(BandOnly(8, 10, 100), 1000, 200, 2, 1), -30.8, 0.2);
}

// --- Frames ----------------------------------------------------------------------------------

// Eight channels, each its own mix of mains, a low tone and noise, interleaved as the program's
// frames are.
std::vector<double> Signal(size_t scans, int channels) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.2);
  std::vector<double> v(scans * static_cast<size_t>(channels));
  for (size_t i = 0; i < scans; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double t = static_cast<double>(i) / 34375.0;
      v[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          (c + 1) * std::sin(2 * std::numbers::pi * 50 * t) + std::sin(2 * std::numbers::pi * (7 + c) * t) +
          noise(random);
    }
  }
  return v;
}

Settings Both() {
  Settings s = NotchOnly(50, 3);
  s.BandPass = {true, 8, 5, 2000};
  return s;
}

template <typename T>
std::vector<T> InFrames(std::vector<T> v, int channels, const std::vector<int64_t>& lengths) {
  DisplayFilters f;
  std::string why;
  EXPECT_TRUE(f.Configure(34375, channels, Both(), why)) << why;
  const auto scans = static_cast<int64_t>(v.size()) / channels;
  int64_t at = 0;
  for (size_t k = 0; at < scans; ++k) {
    const int64_t n = std::min(lengths[k % lengths.size()], scans - at);
    f.Process(v.data() + at * channels, n);
    at += n;
  }
  return v;
}

TEST(DisplayFilters, FramesOfAnyLengthEqualOneBlock) {
  constexpr int kChannels = 8;
  const std::vector<double> raw = Signal(20000, kChannels);
  const std::vector<double> whole = InFrames(raw, kChannels, {20000});
  EXPECT_EQ(InFrames(raw, kChannels, {1024}), whole);
  EXPECT_EQ(InFrames(raw, kChannels, {1, 7, 333, 1023, 0, 5}), whole);

  // Each channel is filtered on its own: the same as filtering it alone.
  for (int c = 0; c < kChannels; ++c) {
    std::vector<double> alone(20000);
    for (size_t i = 0; i < alone.size(); ++i) alone[i] = raw[i * kChannels + static_cast<size_t>(c)];
    alone = InFrames(alone, 1, {1024});
    for (size_t i = 0; i < alone.size(); ++i) {
      ASSERT_EQ(alone[i], whole[i * kChannels + static_cast<size_t>(c)]) << "channel " << c << " scan " << i;
    }
  }

  // Float frames: the same continuity, and the double result to float precision.
  const std::vector<float> rawFloat(raw.begin(), raw.end());
  const std::vector<float> wholeFloat = InFrames(rawFloat, kChannels, {20000});
  EXPECT_EQ(InFrames(rawFloat, kChannels, {1, 7, 333, 1023, 0, 5}), wholeFloat);
  const std::vector<double> fromFloat = InFrames(std::vector<double>(rawFloat.begin(), rawFloat.end()), kChannels, {1024});
  for (size_t i = 0; i < wholeFloat.size(); ++i) {
    ASSERT_EQ(wholeFloat[i], static_cast<float>(fromFloat[i])) << i;
  }
}

TEST(DisplayFilters, OffPassesSamplesBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<double> raw = {1.5, -0.0, nan, inf, -inf, tiny, 1e300, -7.25};
  std::string why;

  DisplayFilters never;  // before any Configure
  DisplayFilters off;
  ASSERT_TRUE(off.Configure(34375, 2, Settings{}, why)) << why;
  DisplayFilters switchedOff;
  ASSERT_TRUE(switchedOff.Configure(34375, 2, Both(), why)) << why;
  std::vector<double> warm = Signal(100, 2);
  switchedOff.Process(warm.data(), 100);
  ASSERT_TRUE(switchedOff.Configure(34375, 2, Settings{}, why)) << why;
  EXPECT_FALSE(switchedOff.Active());

  for (DisplayFilters* f : {&never, &off, &switchedOff}) {
    std::vector<double> v = raw;
    f->Process(v.data(), 4);
    EXPECT_EQ(std::memcmp(v.data(), raw.data(), raw.size() * sizeof(double)), 0);
    std::vector<float> vf(raw.begin(), raw.end());
    const std::vector<float> rawFloat = vf;
    f->Process(vf.data(), 4);
    EXPECT_EQ(std::memcmp(vf.data(), rawFloat.data(), vf.size() * sizeof(float)), 0);
  }
}

TEST(DisplayFilters, ANonFiniteSampleSpoilsOnlyItsOwnFrame) {
  DisplayFilters f;
  std::string why;
  ASSERT_TRUE(f.Configure(34375, 2, Both(), why)) << why;
  std::vector<double> frame = Signal(1024, 2);
  frame[2 * 500] = std::numeric_limits<double>::quiet_NaN();  // channel 0 only
  f.Process(frame.data(), 1024);
  EXPECT_TRUE(std::isnan(frame[2 * 1023]));
  EXPECT_TRUE(std::isfinite(frame[2 * 1023 + 1]));
  std::vector<double> next = Signal(1024, 2);
  f.Process(next.data(), 1024);
  for (const double v : next) ASSERT_TRUE(std::isfinite(v));
}

// A signal that stops (a channel at exactly 0) lets the state decay into subnormal numbers,
// which cost the processor tens of times a normal one: the filters flush them to zero. Seen in
// the values themselves, never in time taken.
TEST(DisplayFilters, DecayNeverReachesSubnormals) {
  DisplayFilters f;
  std::string why;
  ASSERT_TRUE(f.Configure(1000, 1, BandOnly(2, 100, 400), why)) << why;
  std::vector<double> v(4000, 0.0);
  v[0] = 1.0;
  f.Process(v.data(), 2000);
  f.Process(v.data() + 2000, 2000);
  int subnormal = 0;
  for (const double x : v) subnormal += std::fpclassify(x) == FP_SUBNORMAL;
  EXPECT_EQ(subnormal, 0);
  EXPECT_EQ(v.back(), 0.0);
}

TEST(DisplayFilters, ResetForgetsThePast) {
  const std::vector<double> raw = Signal(3000, 1);
  DisplayFilters f;
  std::string why;
  ASSERT_TRUE(f.Configure(34375, 1, Both(), why)) << why;
  std::vector<double> before = raw;
  f.Process(before.data(), 3000);
  f.Reset();
  std::vector<double> again = raw;
  f.Process(again.data(), 3000);
  EXPECT_EQ(again, before);
}

// --- Refusals --------------------------------------------------------------------------------

struct BadCase {
  const char* name;
  double rate;
  int channels;
  Settings settings;
  const char* reason;
};

class Refused : public testing::TestWithParam<BadCase> {};

// A refused setting says why and leaves the filters as they were, state included: the signal
// goes on through the old filters as if nothing had been asked.
TEST_P(Refused, SaysWhyAndKeepsTheFiltersAsTheyWere) {
  const BadCase& c = GetParam();
  const std::vector<double> raw = Signal(4096, 2);
  const std::vector<double> reference = InFrames(raw, 2, {4096});

  DisplayFilters f;
  std::string why;
  ASSERT_TRUE(f.Configure(34375, 2, Both(), why)) << why;
  std::vector<double> v = raw;
  f.Process(v.data(), 2048);
  why.clear();
  EXPECT_FALSE(f.Configure(c.rate, c.channels, c.settings, why)) << c.name;
  EXPECT_EQ(why, c.reason) << c.name;
  EXPECT_EQ(f.Channels(), 2);
  EXPECT_EQ(f.Current().BandPass.Order, 8);
  f.Process(v.data() + 2 * 2048, 2048);
  EXPECT_EQ(v, reference) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    testing::Values(
        BadCase{"rate 0", 0, 2, NotchOnly(50, 1), "scan rate must be above 0 scans/s"},
        BadCase{"rate NaN", std::numeric_limits<double>::quiet_NaN(), 2, Settings{},
                "scan rate must be above 0 scans/s"},
        BadCase{"no channels", 1000, 0, Settings{}, "channels must be 1 to 8, not 0"},
        BadCase{"nine channels", 1000, 9, Settings{}, "channels must be 1 to 8, not 9"},
        BadCase{"mains 55", 1000, 2, NotchOnly(55, 1), "notch: mains must be 50 Hz or 60 Hz, not 55 Hz"},
        BadCase{"no harmonics", 1000, 2, NotchOnly(50, 0), "notch: harmonics must be 1 to 40, not 0"},
        BadCase{"harmonic at Nyquist", 1000, 2, NotchOnly(50, 10),
                "notch: harmonic 10 (500 Hz) is not below Nyquist (500 Hz at 1000 scans/s)"},
        BadCase{"mains at Nyquist", 100, 2, NotchOnly(50, 1),
                "notch: harmonic 1 (50 Hz) is not below Nyquist (50 Hz at 100 scans/s)"},
        BadCase{"odd order", 1000, 2, BandOnly(3, 1, 100), "band-pass: order must be 2, 4, 6 or 8, not 3"},
        BadCase{"order 10", 1000, 2, BandOnly(10, 1, 100), "band-pass: order must be 2, 4, 6 or 8, not 10"},
        BadCase{"low edge 0", 1000, 2, BandOnly(4, 0, 100), "band-pass: low edge must be above 0 Hz, not 0 Hz"},
        BadCase{"low edge below 0", 1000, 2, BandOnly(4, -5, 100),
                "band-pass: low edge must be above 0 Hz, not -5 Hz"},
        BadCase{"high edge at Nyquist", 1000, 2, BandOnly(4, 1, 500),
                "band-pass: high edge 500 Hz is not below Nyquist (500 Hz at 1000 scans/s)"},
        BadCase{"high edge infinite", 1000, 2, BandOnly(4, 1, std::numeric_limits<double>::infinity()),
                "band-pass: high edge inf Hz is not below Nyquist (500 Hz at 1000 scans/s)"},
        BadCase{"edges equal", 1000, 2, BandOnly(4, 100, 100),
                "band-pass: low edge 100 Hz must be below high edge 100 Hz"},
        BadCase{"edges swapped", 1000, 2, BandOnly(4, 200, 100),
                "band-pass: low edge 200 Hz must be below high edge 100 Hz"},
        // With both on, a bad band-pass refuses the good notch with it.
        BadCase{"good notch, bad band", 1000, 2,
                [] {
                  Settings s = NotchOnly(50, 3);
                  s.BandPass = {true, 4, 300, 600};
                  return s;
                }(),
                "band-pass: high edge 600 Hz is not below Nyquist (500 Hz at 1000 scans/s)"}));

}  // namespace
