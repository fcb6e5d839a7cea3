// SPDX-License-Identifier: GPL-3.0-or-later
#include "QueuedFrameTap.h"

void QueuedFrameTap::BeginRun(const RunShape& run) {
  if (runOpen_) EndRun("");  // a run that was never ended (its worker failed) ends here
  // The consumer leaves the queue alone between a run's end and the next begin.
  queue_.Begin(queueSeconds_, run.ScanRate, run.ScansPerFrame, run.ChannelCount);
  dropped_.store(0);
  uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    sequence = ++run_.Sequence;
    run_.Shape = run;
    run_.Ending = false;
    run_.EndReason.clear();
  }
  try {
    Begun(run);
  } catch (...) {
    std::lock_guard lock(mutex_);
    run_.Ending = true;
    drainedSequence_ = sequence;
    throw;
  }
  runOpen_ = true;
  Notify();
}

void QueuedFrameTap::Offer(const TapFrame& frame) {
  if (!runOpen_) return;
  if (frame.WaitForRoomUntil != nullptr) {
    // A source without a deadline waits for the consumer; the flag is looked at every slice,
    // so a Stop never waits on a consumer that takes nothing.
    constexpr auto kSlice = std::chrono::milliseconds(20);
    while (queue_.Full() && frame.WaitForRoomUntil->load() == 0) queue_.WaitForRoom(kSlice);
  }
  FrameSlot* slot = queue_.Copy(frame);
  if (slot == nullptr) {  // full: dropped
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.Publish();
  FrameQueued();
}

std::vector<std::string> QueuedFrameTap::EndRun(const std::string& endReason) {
  if (!runOpen_) return {};
  uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    run_.Ending = true;
    run_.EndReason = endReason;
    sequence = run_.Sequence;
  }
  Notify();
  {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return drainedSequence_ >= sequence; });
  }
  runOpen_ = false;
  return Finished(endReason);
}

void QueuedFrameTap::Look(Run& run) const {
  std::lock_guard lock(mutex_);
  if (run.Sequence != run_.Sequence) {
    run.Sequence = run_.Sequence;
    run.Shape = run_.Shape;
  }
  run.Ending = run_.Ending;
  if (run.Ending) run.EndReason = run_.EndReason;
}

void QueuedFrameTap::Drained(uint64_t sequence) {
  {
    std::lock_guard lock(mutex_);
    drainedSequence_ = sequence;
  }
  drained_.notify_all();
}
