// SPDX-License-Identifier: GPL-3.0-or-later
#include "SignalFrames.h"

#include <algorithm>
#include <cstring>

#include "TestSignals.h"

namespace kxdemo {

SignalFrames::SignalFrames(std::vector<uint32_t> channels, const InputSetup& setup)
    : channels_(std::move(channels)), setup_(setup) {
  const size_t width = channels_.size();
  period_.resize(kSignalPeriodScans * width);
  for (size_t c = 0; c < width; ++c) {
    if (TestSignalIsNoise(channels_[c])) noiseColumns_.push_back(c);
    for (uint64_t s = 0; s < kSignalPeriodScans; ++s) {
      // Row s holds scan s, one code per listed channel. Noise columns are filled too, but those
      // codes hold just for the first period, so Fill overwrites them.
      period_[s * width + c] = VoltsToCode(TestSignalVolts(channels_[c], s), setup_);
    }
  }
}

void SignalFrames::Fill(uint16_t* frame, uint64_t firstScan, size_t scans) const {
  const size_t width = channels_.size();
  // Whole runs of the stored period, wrapping at its end.
  size_t done = 0;
  while (done < scans) {
    // For firstScan 1000 and 100 scans, the first pass copies 24 rows from row 1000 and the second
    // 76 from row 0.
    const size_t row = static_cast<size_t>((firstScan + done) % kSignalPeriodScans);
    const size_t rows = std::min(scans - done, static_cast<size_t>(kSignalPeriodScans) - row);
    std::memcpy(frame + done * width, period_.data() + row * width, rows * width * sizeof(uint16_t));
    done += rows;
  }
  // This must follow the copy, which writes stored codes into these columns as well. The absolute
  // scan number keeps the noise independent of how scans are split into frames.
  for (const size_t c : noiseColumns_) {
    for (size_t s = 0; s < scans; ++s) {
      frame[s * width + c] = VoltsToCode(TestSignalVolts(channels_[c], firstScan + s), setup_);
    }
  }
}

}  // namespace kxdemo
