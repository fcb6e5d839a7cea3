// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The codes of the demo board's frames for one run's channel list and input range, worked out
// once when the run starts: every test signal but the noise repeats every 1024 scans, so its
// codes are taken from one stored period; only the noise is computed per scan (a hash, no
// sine), so it never repeats. The clock thread then makes a frame by copying.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "InputRange.h"

namespace kxdemo {

class SignalFrames {
 public:
  SignalFrames(std::vector<uint32_t> channels, const InputSetup& setup);

  // Writes `scans` scans from scan `firstScan` of the run into `frame`, channels side by side
  // in list order: the same codes as VoltsToCode(TestSignalVolts(...)) would give.
  void Fill(uint16_t* frame, uint64_t firstScan, size_t scans) const;

 private:
  std::vector<uint32_t> channels_;
  InputSetup setup_;
  std::vector<uint16_t> period_;     // one period of scans, channels side by side
  std::vector<size_t> noiseColumns_;  // positions in the list that carry noise
};

}  // namespace kxdemo
