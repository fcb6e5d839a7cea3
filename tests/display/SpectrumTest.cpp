// SPDX-License-Identifier: GPL-3.0-or-later
// The Scope's spectrum: calibration against sines and white noise, independence from how the
// stream is cut, the two averagings, the mains readout and refused settings.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <ostream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Spectrum.h"

namespace {

using Averaging = Spectrum::Averaging;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

Spectrum::Settings settingsOf(double rate, std::size_t size, std::size_t count = 8) {
  Spectrum::Settings s;
  s.sampleRate = rate;
  s.size = size;
  s.count = count;
  return s;
}

// Sum of sines (V rms, Hz) plus Gaussian noise of `sigma`, `n` samples from sample `start`.
struct Signal {
  double rate = 34375.0;
  std::vector<std::pair<double, double>> sines;
  double sigma = 0.0;
  unsigned seed = 1;

  std::vector<double> make(std::size_t n, std::size_t start = 0) const {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(start + i) / rate;
      double x = sigma > 0.0 ? noise(gen) : 0.0;
      for (auto [rms, f] : sines) {
        x += rms * std::numbers::sqrt2 * std::sin(kTwoPi * f * t + 0.3);
      }
      v[i] = x;
    }
    return v;
  }
};

Spectrum fed(const Spectrum::Settings& s, const std::vector<double>& v) {
  Spectrum spectrum(s);
  spectrum.feed(v.data(), v.size());
  return spectrum;
}

// -- calibration ------------------------------------------------------------------------------

struct SineCase {
  double rate;
  std::size_t size;
  double binOffset;  // where the sine sits between bins (0 = a bin centre)
};
void PrintTo(const SineCase& c, std::ostream* os) {
  *os << c.rate << " Hz, N " << c.size << ", bin offset " << c.binOffset;
}

class SineReadout : public ::testing::TestWithParam<SineCase> {};

// A 1 V rms sine reads 1 V rms at its frequency wherever it falls between two bins, though the
// bin's own ASD loses up to 15 % at mid-bin (the single-bin figure is checked at a centre).
TEST_P(SineReadout, ReadsOneVoltRmsAtItsFrequency) {
  const SineCase c = GetParam();
  const double df = c.rate / static_cast<double>(c.size);
  const double f0 = (static_cast<double>(c.size) / 8.0 + c.binOffset) * df;
  const Signal signal{c.rate, {{1.0, f0}}, 0.0, 1};
  const Spectrum spectrum = fed(settingsOf(c.rate, c.size, 4), signal.make(c.size * 3));
  ASSERT_EQ(spectrum.segments(), 5U);

  const auto peak = spectrum.peak();
  ASSERT_TRUE(peak.has_value());
  EXPECT_NEAR(peak->amplitude, 1.0, 0.01);
  EXPECT_NEAR(peak->frequency, f0, 0.1 * df);

  if (c.binOffset == 0.0) {
    const auto bin = static_cast<std::size_t>(std::llround(f0 / df));
    EXPECT_NEAR(spectrum.asd()[bin] * std::sqrt(spectrum.enbw()), 1.0, 0.01);
  }
}

INSTANTIATE_TEST_SUITE_P(CentresAndBetween, SineReadout,
                         ::testing::Values(SineCase{34375.0, 4096, 0.0},
                                           SineCase{34375.0, 4096, 0.5},
                                           SineCase{34375.0, 4096, 0.25},
                                           SineCase{1000.0, 1024, 0.0},
                                           SineCase{1000.0, 1024, 0.5},
                                           SineCase{34375.0, 65536, 0.5},
                                           SineCase{34375.0, 65536, 0.0}));

TEST(SpectrumWindow, HannNoiseBandwidthIsOneAndAHalfBins) {
  const Spectrum spectrum(settingsOf(34375.0, 4096));
  EXPECT_NEAR(spectrum.enbw() / spectrum.binWidth(), 1.5, 1e-9);
}

struct NoiseCase {
  double rate;
  std::size_t size;
  double sigma;
};
void PrintTo(const NoiseCase& c, std::ostream* os) {
  *os << c.rate << " Hz, N " << c.size << ", sigma " << c.sigma;
}

class NoiseFloor : public ::testing::TestWithParam<NoiseCase> {};

// White noise of sigma V reads sigma / sqrt(fs / 2) V/sqrt(Hz) across the band.
TEST_P(NoiseFloor, ReadsSigmaOverRootHalfRate) {
  const NoiseCase c = GetParam();
  const Signal signal{c.rate, {}, c.sigma, 7};
  const Spectrum spectrum = fed(settingsOf(c.rate, c.size, 16), signal.make(c.size * 9));
  ASSERT_EQ(spectrum.segments(), 17U);
  const std::vector<float> asd = spectrum.asd();
  const std::size_t guard = asd.size() / 50;
  const double mean = std::accumulate(asd.begin() + static_cast<long>(guard),
                                      asd.end() - static_cast<long>(guard), 0.0) /
                      static_cast<double>(asd.size() - 2 * guard);
  EXPECT_NEAR(mean / (c.sigma / std::sqrt(c.rate / 2.0)), 1.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(RatesAndSizes, NoiseFloor,
                         ::testing::Values(NoiseCase{34375.0, 4096, 1.0},
                                           NoiseCase{1000.0, 1024, 0.25},
                                           NoiseCase{48000.0, 16384, 3.0}));

TEST(SpectrumDb, VoltsToDbV) {
  EXPECT_FLOAT_EQ(Spectrum::toDbV(1.0F), 0.0F);
  EXPECT_FLOAT_EQ(Spectrum::toDbV(0.001F), -60.0F);
  EXPECT_FLOAT_EQ(Spectrum::toDbV(10.0F), 20.0F);
  EXPECT_EQ(Spectrum::toDbV(0.0F), Spectrum::kDbFloor);
}

// -- feeding ----------------------------------------------------------------------------------

class Chunking : public ::testing::TestWithParam<std::vector<std::size_t>> {};

// Segments cross the runs' boundaries: any cutting of the stream gives the same spectrum, to
// the bit, as one block.
TEST_P(Chunking, SameAsOneBlock) {
  const Signal signal{34375.0, {{0.7, 1234.5}}, 0.1, 3};
  const std::vector<double> v = signal.make(4096 * 6 + 777);
  const Spectrum whole = fed(settingsOf(34375.0, 4096, 5), v);

  Spectrum cut(settingsOf(34375.0, 4096, 5));
  const std::vector<std::size_t>& lengths = GetParam();
  std::size_t at = 0;
  for (std::size_t i = 0; at < v.size(); ++i) {
    const std::size_t n = std::min(lengths[i % lengths.size()], v.size() - at);
    cut.feed(v.data() + at, n);
    at += n;
  }
  EXPECT_EQ(cut.segments(), whole.segments());
  EXPECT_EQ(cut.asd(), whole.asd());
}

INSTANTIATE_TEST_SUITE_P(Lengths, Chunking,
                         ::testing::Values(std::vector<std::size_t>{1024},
                                           std::vector<std::size_t>{1, 7, 333, 1021, 4099},
                                           std::vector<std::size_t>{0, 2048, 2047, 1}));

// One channel read out of interleaved frames through the stride, as the board delivers them.
TEST(SpectrumFeeding, StrideReadsOneChannelOfInterleavedFrames) {
  constexpr std::size_t kChannels = 8;
  constexpr std::size_t kScans = 1024;
  const Signal signal{34375.0, {{0.5, 3000.0}}, 0.2, 9};
  const std::vector<double> channel = signal.make(kScans * 10);
  std::vector<double> frames(channel.size() * kChannels, 99.0);
  for (std::size_t i = 0; i < channel.size(); ++i) {
    frames[i * kChannels + 3] = channel[i];
  }
  Spectrum fromFrames(settingsOf(34375.0, 4096));
  for (std::size_t f = 0; f < 10; ++f) {
    fromFrames.feed(frames.data() + f * kScans * kChannels + 3, kScans, kChannels);
  }
  EXPECT_EQ(fromFrames.asd(), fed(settingsOf(34375.0, 4096), channel).asd());
}

// A NaN or infinity drops the segments it falls in and no more; the average stays readable.
TEST(SpectrumFeeding, NonFiniteSamplesDropOnlyTheirSegments) {
  const Signal signal{34375.0, {{1.0, 2000.0}}, 0.0, 1};
  std::vector<double> v = signal.make(4096 * 5);
  v[4096 + 100] = std::numeric_limits<double>::quiet_NaN();
  v[4096 * 3 + 5] = std::numeric_limits<double>::infinity();
  Spectrum spectrum(settingsOf(34375.0, 4096, 20));
  spectrum.feed(v.data(), v.size());
  // 9 segments at half overlap; samples 4196 and 12293 each sit in two of them.
  EXPECT_EQ(spectrum.droppedSegments(), 4U);
  EXPECT_EQ(spectrum.segments(), 5U);
  ASSERT_TRUE(spectrum.peak().has_value());
  EXPECT_NEAR(spectrum.peak()->amplitude, 1.0, 0.01);
}

TEST(SpectrumFeeding, NothingToReadBeforeTheFirstSegmentAndAfterReset) {
  Spectrum spectrum(settingsOf(1000.0, 1024));
  const std::vector<double> v = Signal{1000.0, {{1.0, 100.0}}, 0.0, 1}.make(1023);
  spectrum.feed(v.data(), v.size());
  EXPECT_FALSE(spectrum.ready());
  EXPECT_FALSE(spectrum.peak().has_value());
  EXPECT_TRUE(spectrum.mains(50.0, 3).empty());
  const std::vector<float> asd = spectrum.asd();
  EXPECT_EQ(asd.size(), 513U);
  EXPECT_TRUE(std::all_of(asd.begin(), asd.end(), [](float x) { return x == 0.0F; }));

  spectrum.feed(v.data(), 1);
  EXPECT_EQ(spectrum.segments(), 1U);
  spectrum.reset();
  EXPECT_FALSE(spectrum.ready());
  spectrum.feed(v.data(), 1023);
  EXPECT_FALSE(spectrum.ready()) << "reset must also forget the partly filled segment";
}

// -- averaging --------------------------------------------------------------------------------

// Count averaging is the mean of exactly the last K segments: a long history gives the same
// spectrum as a fresh object fed only the samples of those K segments.
TEST(SpectrumAveraging, CountKeepsExactlyTheLastKSegments) {
  constexpr std::size_t kN = 1024;
  constexpr std::size_t kHop = kN / 2;
  for (std::size_t k : {1U, 3U, 8U}) {
    const Signal signal{1000.0, {{1.0, 123.0}}, 0.5, 11};
    const std::vector<double> v = signal.make(kHop * 41);
    const Spectrum longRun = fed(settingsOf(1000.0, kN, k), v);
    const std::vector<double> tail(v.end() - static_cast<long>((k + 1) * kHop), v.end());
    const Spectrum lastK = fed(settingsOf(1000.0, kN, k), tail);
    ASSERT_EQ(lastK.segments(), k);
    const std::vector<float> a = longRun.asd();
    const std::vector<float> b = lastK.asd();
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_NEAR(a[i], b[i], 1e-5 * b[i] + 1e-12) << "K " << k << " bin " << i;
    }
  }
}

TEST(SpectrumAveraging, ExponentialWithFactorOneIsCountOfOne) {
  Spectrum::Settings exponential = settingsOf(1000.0, 2048);
  exponential.averaging = Averaging::Exponential;
  exponential.alpha = 1.0;
  const std::vector<double> v = Signal{1000.0, {{1.0, 60.0}}, 0.3, 5}.make(2048 * 7);
  EXPECT_EQ(fed(exponential, v).asd(), fed(settingsOf(1000.0, 2048, 1), v).asd());
}

struct ConvergeCase {
  Averaging averaging;
  std::size_t count;
  double alpha;
  std::size_t segmentsToSettle;
  bool gradual;  // still short of the new level one segment after the step
};
void PrintTo(const ConvergeCase& c, std::ostream* os) {
  *os << (c.averaging == Averaging::Count ? "count " : "exponential ")
      << (c.averaging == Averaging::Count ? static_cast<double>(c.count) : c.alpha);
}

class Converge : public ::testing::TestWithParam<ConvergeCase> {};

// After the signal steps from 1 V to 2 V rms, each averaging moves to the new level, the count
// mean in K segments, the exponential one gradually.
TEST_P(Converge, ToANewLevel) {
  const ConvergeCase c = GetParam();
  Spectrum::Settings s = settingsOf(34375.0, 4096, c.count);
  s.averaging = c.averaging;
  s.alpha = c.alpha;
  Spectrum spectrum(s);
  const Signal one{34375.0, {{1.0, 4000.0}}, 0.0, 1};
  const Signal two{34375.0, {{2.0, 4000.0}}, 0.0, 1};
  constexpr std::size_t kHop = 2048;
  const std::vector<double> before = one.make(kHop * 30);
  spectrum.feed(before.data(), before.size());
  EXPECT_NEAR(spectrum.peak()->amplitude, 1.0, 0.01);

  // Two more segments: the one across the step and one wholly after it.
  std::vector<double> after = two.make(kHop * 2, before.size());
  spectrum.feed(after.data(), after.size());
  if (c.gradual) {
    EXPECT_LT(spectrum.peak()->amplitude, 1.9);
  }

  after = two.make(kHop * c.segmentsToSettle, before.size() + kHop * 2);
  spectrum.feed(after.data(), after.size());
  EXPECT_NEAR(spectrum.peak()->amplitude, 2.0, 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Converge,
    ::testing::Values(ConvergeCase{Averaging::Count, 8, 0.0, 7, true},
                      ConvergeCase{Averaging::Count, 1, 0.0, 0, false},
                      ConvergeCase{Averaging::Exponential, 8, 0.25, 30, true},
                      ConvergeCase{Averaging::Exponential, 8, 0.05, 200, true}));

// An offset is no tone: the peak readout of a steady channel (the demo board's AI7 at 2.5 V)
// is the noise's, and a tone beside an offset is read as itself; a tone at the second bin with
// no offset is still found.
struct OffsetCase {
  double offsetVolts;
  double toneHz;  // 0: none
  double toneRms;
  double peakMaxVolts;  // the peak reads under this, or the tone within 2 %
};
void PrintTo(const OffsetCase& c, std::ostream* os) {
  *os << c.offsetVolts << " V offset, " << c.toneRms << " V rms at " << c.toneHz << " Hz";
}
class PeakBesideOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(PeakBesideOffset, AnOffsetIsNotThePeak) {
  const OffsetCase c = GetParam();
  Signal signal{34375.0, {}, 1e-3, 2};
  // A "sine" at 0 Hz is the constant rms x sqrt 2 x sin 0.3.
  if (c.offsetVolts != 0) signal.sines.push_back({c.offsetVolts / (std::numbers::sqrt2 * std::sin(0.3)), 0.0});
  if (c.toneHz > 0) signal.sines.push_back({c.toneRms, c.toneHz});
  const Spectrum spectrum = fed(settingsOf(34375.0, 1024), signal.make(1024 * 4));
  const auto peak = spectrum.peak();
  ASSERT_TRUE(peak.has_value());
  if (c.toneHz > 0) {
    EXPECT_NEAR(peak->frequency, c.toneHz, 0.02 * c.toneHz);
    EXPECT_NEAR(peak->amplitude, c.toneRms, 0.02 * c.toneRms);
  } else {
    EXPECT_LT(peak->amplitude, c.peakMaxVolts) << "at " << peak->frequency << " Hz";
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, PeakBesideOffset,
                         ::testing::Values(OffsetCase{2.5, 0, 0, 0.01}, OffsetCase{-2.5, 0, 0, 0.01},
                                           OffsetCase{2.5, 1000.0, 0.5, 0},
                                           OffsetCase{0, 2 * 34375.0 / 1024, 1.0, 0}));

// -- mains ------------------------------------------------------------------------------------

struct MainsCase {
  double rate;
  std::size_t size;
  double nominal;  // the readout's fundamental
  double actual;   // the mains' real frequency, a little off
};
void PrintTo(const MainsCase& c, std::ostream* os) {
  *os << c.rate << " Hz, N " << c.size << ", mains " << c.actual << " Hz read as " << c.nominal;
}

class Mains : public ::testing::TestWithParam<MainsCase> {};

// Mains with a third harmonic under a strong tone elsewhere and some noise: the readout gives
// the fundamental and the 3rd at their amplitudes and the absent 2nd as next to nothing.
TEST_P(Mains, FindsFundamentalAndThirdHarmonic) {
  const MainsCase c = GetParam();
  const Signal signal{c.rate, {{0.5, c.actual}, {0.1, 3.0 * c.actual}, {2.0, c.rate / 7.3}},
                      0.01, 4};
  const Spectrum spectrum = fed(settingsOf(c.rate, c.size), signal.make(c.size * 5));
  const auto tones = spectrum.mains(c.nominal, 3);
  ASSERT_EQ(tones.size(), 3U);
  const double df = spectrum.binWidth();
  EXPECT_NEAR(tones[0].amplitude, 0.5, 0.01);
  EXPECT_NEAR(tones[0].frequency, c.actual, 0.15 * df);
  EXPECT_LT(tones[1].amplitude, 0.02);
  EXPECT_NEAR(tones[2].amplitude, 0.1, 0.003);
  EXPECT_NEAR(tones[2].frequency, 3.0 * c.actual, 0.15 * df);
  for (const auto& tone : tones) EXPECT_TRUE(tone.resolved);  // the absent 2nd: noise, no flank
}

INSTANTIATE_TEST_SUITE_P(Grids, Mains,
                         ::testing::Values(MainsCase{34375.0, 16384, 50.0, 50.0},
                                           MainsCase{34375.0, 65536, 50.0, 49.8},
                                           MainsCase{1000.0, 1024, 50.0, 50.0},
                                           MainsCase{1000.0, 4096, 60.0, 60.2}));

// A strong line near a harmonic's place (the demo board's 167.8 Hz beside 150 Hz, an offset
// beside 50 Hz): while the bins are too wide to tell them apart, the harmonic's place lies on
// that line's lobe, and the readout says it cannot tell them apart instead of giving the line's
// amplitude as the harmonic's; a larger N resolves it.
struct FlankCase {
  std::size_t size;
  double lineHz;      // the stronger line (0: an offset)
  std::size_t index;  // the harmonic beside it, 0-based
};
void PrintTo(const FlankCase& c, std::ostream* os) {
  *os << "N " << c.size << ", line at " << c.lineHz << " Hz, harmonic " << c.index + 1;
}
class MainsFlank : public ::testing::TestWithParam<FlankCase> {};

TEST_P(MainsFlank, AHarmonicOnTheLobeOfAStrongerLineIsNotResolved) {
  const FlankCase c = GetParam();
  const Signal signal{34375.0, {{5.657, c.lineHz}}, 0.0, 1};
  const Spectrum coarse = fed(settingsOf(34375.0, c.size), signal.make(c.size * 3));
  const auto tones = coarse.mains(50.0, 3);
  ASSERT_EQ(tones.size(), 3U);
  EXPECT_FALSE(tones[c.index].resolved) << tones[c.index].amplitude << " V at " << tones[c.index].frequency << " Hz";
  const Spectrum fine = fed(settingsOf(34375.0, 65536), signal.make(65536 * 3));
  const auto fineTones = fine.mains(50.0, 3);
  EXPECT_LT(fineTones[c.index].amplitude, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Lines, MainsFlank,
                         ::testing::Values(FlankCase{1024, 34375.0 * 5 / 1024, 2},
                                           FlankCase{2048, 34375.0 * 5 / 1024, 2},
                                           FlankCase{4096, 34375.0 * 5 / 1024, 2},
                                           FlankCase{1024, 0.0, 0}));

TEST(SpectrumMains, HarmonicsPastNyquistAreLeftOut) {
  const Spectrum spectrum =
      fed(settingsOf(1000.0, 1024), Signal{1000.0, {{1.0, 50.0}}, 0.0, 1}.make(1024));
  EXPECT_EQ(spectrum.mains(50.0, 20).size(), 9U);  // 450 Hz is the last whose lobe fits
  EXPECT_TRUE(spectrum.mains(0.0, 3).empty());
}

// -- settings ---------------------------------------------------------------------------------

TEST(SpectrumSettings, SizesOutsideRangeOrNotPowersOfTwoAreRefused) {
  for (std::size_t size : {0U, 1U, 512U, 1000U, 1023U, 3072U, 65535U, 131072U}) {
    const Spectrum::Settings s = settingsOf(34375.0, size);
    EXPECT_NE(Spectrum::check(s).find("power of two"), std::string::npos) << size;
    EXPECT_THROW(Spectrum{s}, std::invalid_argument) << size;
  }
  for (std::size_t size : {1024U, 2048U, 65536U}) {
    EXPECT_EQ(Spectrum::check(settingsOf(34375.0, size)), "") << size;
    EXPECT_NO_THROW(Spectrum{settingsOf(34375.0, size)}) << size;
  }
}

TEST(SpectrumSettings, BadRateCountOrFactorIsRefused) {
  std::vector<Spectrum::Settings> bad(6, settingsOf(1000.0, 1024));
  bad[0].sampleRate = 0.0;
  bad[1].sampleRate = std::nan("");
  bad[2].count = 0;
  bad[3].count = Spectrum::kMaxCount + 1;
  bad[4].averaging = Averaging::Exponential;
  bad[4].alpha = 0.0;
  bad[5].averaging = Averaging::Exponential;
  bad[5].alpha = 1.5;
  for (const auto& s : bad) {
    EXPECT_FALSE(Spectrum::check(s).empty());
    EXPECT_THROW(Spectrum{s}, std::invalid_argument);
  }
}

// -- threads ----------------------------------------------------------------------------------

// Objects made and fed on several threads at once (sharing the plans, made under a lock) give
// what one thread alone gives.
TEST(SpectrumThreads, ObjectsOnSeveralThreadsAgreeWithOneThread) {
  const std::vector<std::size_t> sizes{1024, 2048, 8192, 1024, 32768, 2048};
  const std::vector<double> v = Signal{34375.0, {{1.0, 777.0}}, 0.1, 2}.make(32768 * 3);
  std::vector<std::vector<float>> results(sizes.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      threads.emplace_back(
          [&, i] { results[i] = fed(settingsOf(34375.0, sizes[i]), v).asd(); });
    }
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(results[i], fed(settingsOf(34375.0, sizes[i]), v).asd()) << sizes[i];
  }
}

}  // namespace
