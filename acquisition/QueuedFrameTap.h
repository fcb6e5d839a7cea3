// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "FrameQueue.h"
#include "FrameTap.h"

// The lifecycle that taps with a consumer thread of their own share (the recorder's writer,
// the stream's publisher): Offer copies each frame into a bounded queue of preallocated slots
// or, when every slot is taken, drops and counts it (a frame of a source without a deadline
// first waits for a slot, as TapFrame::WaitForRoomUntil says); EndRun waits until the consumer has
// drained every frame queued before it and finished the run, then returns the tap's end lines.
//
// The consumer's part: Look() at the run, drain Frames() (Front, Pop), and once a run that
// Look() said is ending has been finished, Drained().
class QueuedFrameTap : public FrameTap {
 public:
  void BeginRun(const RunShape& run) final;
  void Offer(const TapFrame& frame) final;
  std::vector<std::string> EndRun(const std::string& endReason) final;

  // How full the queue is, in percent of its slots, this moment. Any thread while the tap
  // lives; 0 before the first run.
  int QueuePercent() const {
    const size_t capacity = queue_.Capacity();
    return capacity == 0 ? 0 : static_cast<int>(100 * queue_.Size() / capacity);
  }

 protected:
  // `queueSeconds`: room in the queue, in seconds of the run's data.
  explicit QueuedFrameTap(double queueSeconds) : queueSeconds_(queueSeconds) {}

  // The run as the producer left it, as the consumer sees it.
  struct Run {
    uint64_t Sequence = 0;  // runs begun on this tap, counting from 1; 0 before any
    RunShape Shape;
    bool Ending = false;    // EndRun has come
    std::string EndReason;  // its line, "" when by Stop
  };
  // Consumer: brings `run` up to date (the shape is copied only for a new run). Read it before
  // draining: every frame queued before EndRun is then in the queue.
  void Look(Run& run) const;
  // Consumer: the queue's Front and Pop. The producer leaves it alone from one run's EndRun to
  // the next run's BeginRun, and so must the consumer.
  FrameQueue& Frames() { return queue_; }
  // Consumer: run `sequence` is drained and finished; its EndRun returns.
  void Drained(uint64_t sequence);
  // Frames of the current or last run dropped for want of a free slot. Any thread.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Frames offered in the current or last run. Producer thread.
  uint64_t Offered() const { return queue_.Offered(); }

  // Producer: the run is ready for Look() and its queue empty: start what consumes it. May
  // throw, and the run is then over with nothing to drain.
  virtual void Begun(const RunShape&) {}
  // Producer: the consumer has news, a run begun or ending. (A frame sets Frames()'s own
  // event; a consumer that waits on something else wakes in FrameQueued too.)
  virtual void Notify() = 0;
  virtual void FrameQueued() {}
  // Producer, once the run is drained: the lines to log.
  virtual std::vector<std::string> Finished(const std::string& endReason) = 0;

 private:
  const double queueSeconds_;
  FrameQueue queue_;
  std::atomic<uint64_t> dropped_{0};
  bool runOpen_ = false;  // producer only

  mutable std::mutex mutex_;
  std::condition_variable drained_;
  Run run_;                       // guarded by mutex_
  uint64_t drainedSequence_ = 0;  // guarded by mutex_
};
