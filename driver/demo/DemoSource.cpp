// SPDX-License-Identifier: GPL-3.0-or-later
// The demo board's frames: its test signals, one frame every ScansPerFrame scan periods of the
// configured clock.
#include <memory>

#include "Adapter.h"
#include "SignalFrames.h"

namespace kxdemo {

namespace {

using BaseTicks = std::chrono::duration<int64_t, std::ratio<1, KX_BASE_CLOCK_HZ>>;

class DemoSource final : public FrameSource {
 public:
  explicit DemoSource(const SourceRun& run)
      : signals_(run.channels, run.setup),  // the run's codes, worked out once
        scans_(run.scansPerFrame),
        ticksPerFrame_(run.ticksPerFrame),
        start_(run.start) {}

  // Frame `n` (from 0) is complete n + 1 whole frame periods after the start. Counting from the
  // start, rather than adding a period to the last deadline, keeps rounding and late wake-ups
  // from accumulating into drift.
  std::optional<std::chrono::steady_clock::time_point> Due(uint64_t n) override {
    const BaseTicks elapsed(ticksPerFrame_ * static_cast<int64_t>(n + 1));
    return start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed);
  }

  int32_t Fill(uint64_t n, uint16_t* codes, double*, uint64_t&) override {
    signals_.Fill(codes, n * static_cast<uint64_t>(scans_), static_cast<size_t>(scans_));
    return scans_;
  }

 private:
  const SignalFrames signals_;
  const int32_t scans_;
  const int64_t ticksPerFrame_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::unique_ptr<FrameSource> MakeFrameSource(const SourceRun& run) { return std::make_unique<DemoSource>(run); }
const char* ModelName() { return KX_MODEL_NAME; }

}  // namespace kxdemo
