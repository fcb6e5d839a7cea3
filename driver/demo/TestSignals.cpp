// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSignals.h"

#include <cmath>
#include <numbers>

namespace kxdemo {

namespace {

// The input that carries noise; inputs 8 and on repeat inputs 0 to 7.
constexpr uint32_t kNoiseInput = 5;
constexpr uint32_t kBaseInputs = 8;

// The fraction of a period reached at `scan` for `cycles` cycles per `scans` scans, in exact
// integer steps so that the phase never drifts however long the board runs.
double Phase(uint64_t scan, uint64_t cycles, uint64_t scans) {
  return static_cast<double>((scan * cycles) % scans) / static_cast<double>(scans);
}

double Sine(double peak, uint64_t scan, uint64_t cyclesPerPeriod) {
  return peak * std::sin(2.0 * std::numbers::pi * Phase(scan, cyclesPerPeriod, kSignalPeriodScans));
}

// splitmix64: a well-mixed hash, so neighbouring scans give unrelated values.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

double BaseSignal(uint32_t channel, uint64_t scan) {
  switch (channel) {
    case 0: return Sine(8.0, scan, 5);
    case 1: return Sine(3.0, scan, 32);
    case 2: return Sine(6.0, scan, 1);
    case 3: return scan % 256 < 128 ? 5.0 : -5.0;
    case 4: return -8.0 + 16.0 * Phase(scan, 1, kSignalPeriodScans);
    case kNoiseInput: return -2.0 + 4.0 * static_cast<double>(Mix(scan) >> 11) * 0x1.0p-53;
    case 6: {
      const double p = Phase(scan, 1, 512);
      return p < 0.5 ? -6.0 + 24.0 * p : 18.0 - 24.0 * p;
    }
    case 7: return 2.5;
    default: return 0.0;
  }
}

}  // namespace

bool TestSignalIsNoise(uint32_t channel) {
  return channel < kSignalChannels && channel % kBaseInputs == kNoiseInput;
}

double TestSignalVolts(uint32_t channel, uint64_t scan) {
  if (channel < kBaseInputs) return BaseSignal(channel, scan);
  if (channel < kSignalChannels) return 0.5 * BaseSignal(channel - kBaseInputs, scan);
  return 0.0;
}

}  // namespace kxdemo
