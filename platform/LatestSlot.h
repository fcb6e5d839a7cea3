// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <atomic>
#include <cstdint>

// A hand-off of the newest value from one producer thread to one consumer thread in which
// neither ever waits for the other: three buffers, one being filled, one published, one being
// read. Publishing replaces a published value the consumer has not taken yet.
//
// Threads: Back() and Publish() on the producer only; TakeNewest() on the consumer only.
// Reset() and Buffers() only while neither side is in a call.
template <class T>
class LatestSlot {
 public:
  // The buffer to fill before Publish().
  T& Back() { return buffers_[back_]; }

  // Makes the filled buffer the newest. True when it replaced a value never taken.
  bool Publish() {
    const uint8_t previous = published_.exchange(static_cast<uint8_t>(back_ | kFresh), std::memory_order_acq_rel);
    back_ = previous & kIndex;
    return (previous & kFresh) != 0;
  }

  // The newest value published since the last take, or null when there is none.
  T* TakeNewest() {
    if ((published_.load(std::memory_order_relaxed) & kFresh) == 0) return nullptr;
    const uint8_t previous = published_.exchange(front_, std::memory_order_acq_rel);
    front_ = previous & kIndex;
    return &buffers_[front_];
  }

  // All three buffers, e.g. to size them before a run.
  T (&Buffers())[3] { return buffers_; }

 private:
  static constexpr uint8_t kIndex = 3;
  static constexpr uint8_t kFresh = 4;

  T buffers_[3]{};
  uint8_t back_ = 0;                   // producer's
  std::atomic<uint8_t> published_{1};  // index of the published buffer, plus kFresh
  uint8_t front_ = 2;                  // consumer's
};
