// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>

#include "TickCount.h"

// A looping replay starts a run for every pass, and a run that records writes a file of its
// own (with its events file and manifest): at top speed a short recording would make hundreds
// a second. So passes that record begin at most once a second; one due sooner waits for the
// rest of that second. Times are GetTickCount's, given by the caller.
class LoopPassPace {
 public:
  static constexpr uint32_t kGapMs = 1000;

  // A run began at `now`.
  void Began(uint32_t now) {
    last_ = now;
    begun_ = true;
  }
  // How long, in ms, a pass due at `now` waits: 0 once a second has passed since the last
  // run began (or when none has).
  uint32_t Wait(uint32_t now) const {
    if (!begun_) return 0;
    const uint32_t since = TickDifference(last_, now);
    return since >= kGapMs ? 0 : kGapMs - since;
  }

 private:
  uint32_t last_ = 0;
  bool begun_ = false;
};
