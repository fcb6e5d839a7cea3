// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the demo board's inputs are wired to: each channel carries its own test signal, so a
// chart or a test can tell the channels apart and see that frames join without a seam.
// Signals are functions of the scan index since the start of the acquisition, so they keep
// their phase across frames and repeat exactly on every run.
//
//   channel 0: sine, 8 V peak, 5 cycles per 1024 scans (167.8 Hz at 34375 scans/s), so a
//              1024-scan frame holds whole cycles and a chart of frames stands still
//   channel 1: sine, 3 V peak, 32 cycles per 1024 scans (1074 Hz)
//   channel 2: sine, 6 V peak, 1 cycle per 1024 scans (33.6 Hz)
//   channel 3: square, +5 V for 128 scans then -5 V for 128 scans
//   channel 4: ramp from -8 V rising to just under +8 V over 1024 scans, then again
//   channel 5: noise, uniform in -2 V to +2 V (a hash of the scan index, not a random source)
//   channel 6: triangle, -6 V to +6 V and back over 512 scans
//   channel 7: steady +2.5 V
//   channels 8 to 15: the signal of channel - 8 at half the amplitude
#include <cstdint>

namespace kxdemo {

constexpr uint32_t kSignalChannels = 16;

// Every signal but the noise repeats after this many scans.
constexpr uint64_t kSignalPeriodScans = 1024;

// Whether input `channel` carries the noise (channels 5 and 13), which never repeats.
bool TestSignalIsNoise(uint32_t channel);

// The voltage at input `channel` (0 to 15) at scan `scan`; 0 V for other channels.
double TestSignalVolts(uint32_t channel, uint64_t scan);

}  // namespace kxdemo
