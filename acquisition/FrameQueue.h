// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "FrameEvents.h"
#include "SlotQueue.h"

// One converted frame on its way to a consumer.
struct FrameSlot {
  uint64_t Frame = 0;      // the frame's number in the run, from 0, dropped frames included
  int64_t FirstScan = 0;   // the number of its first scan in the run (TapFrame::FirstScan)
  int32_t Scans = 0;
  int64_t TimeNs = 0;      // when the frame was taken
  double EffectiveRate = 0.0;  // TapFrame::EffectiveRate
  std::unique_ptr<double[]> Volts;  // not zeroed: the board is already clocking frames
  std::vector<FrameEvent> Events;   // room for kMaxFrameEvents, reserved once
};

// The frames of one run on their way to a consumer thread (a file, a socket): slots sized once
// per run for a given time of frames, each frame copied into the next free slot, or dropped
// when none is free. Frame numbers count the dropped frames too, as the frames' first scans do,
// so a drop shows as a gap.
//
// Threads: as SlotQueue; Begin only while no consumer uses the queue.
class FrameQueue : public SlotQueue<FrameSlot> {
 public:
  // Room for `seconds` of frames (at least 2) of `scansPerFrame` scans of `channels` values;
  // every slot is allocated here, so Copy never allocates.
  void Begin(double seconds, double scanRate, int32_t scansPerFrame, int32_t channels) {
    channels_ = std::max(channels, 0);
    offered_ = 0;
    const double framesPerSecond = scanRate / std::max(scansPerFrame, 1);
    const auto count = static_cast<size_t>(std::max(2.0, std::ceil(seconds * std::max(framesPerSecond, 0.0))));
    const size_t values = static_cast<size_t>(std::max(scansPerFrame, 0)) * static_cast<size_t>(channels_);
    if (Capacity() != count || slotValues_ != values) {
      Allocate(count, [values](FrameSlot& slot) {
        slot.Volts.reset(new double[values]);
        slot.Events.reserve(kMaxFrameEvents);
      });
      slotValues_ = values;
    }
    Clear();
  }

  // Producer: copies a frame (at most the run's scansPerFrame scans, at most kMaxFrameEvents
  // events) into the next free slot and returns it for Publish(); null when the queue is full
  // and the frame dropped.
  FrameSlot* Copy(const TapFrame& f) {
    const uint64_t frame = offered_++;
    FrameSlot* slot = Claim();
    if (slot == nullptr) return nullptr;
    const size_t n = std::min(static_cast<size_t>(std::max(f.Scans, 0)) * static_cast<size_t>(channels_), slotValues_);
    std::copy(f.Volts, f.Volts + n, slot->Volts.get());
    slot->Frame = frame;
    slot->FirstScan = f.FirstScan;
    slot->Scans = static_cast<int32_t>(n / static_cast<size_t>(std::max(channels_, 1)));
    slot->TimeNs = f.TimeNs;
    slot->EffectiveRate = f.EffectiveRate;
    // Within the reserved room: assigning allocates nothing (a mark's label at most once a slot).
    slot->Events.assign(f.Events.begin(), f.Events.begin() + std::min<size_t>(f.Events.size(), kMaxFrameEvents));
    return slot;
  }

  uint64_t Offered() const { return offered_; }  // producer: frames given to Copy this run

 private:
  int32_t channels_ = 0;
  size_t slotValues_ = 0;
  uint64_t offered_ = 0;
};
