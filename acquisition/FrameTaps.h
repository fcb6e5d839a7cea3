// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FrameTap.h"
#include "FrameViewer.h"
#include "LimitDetector.h"
#include "RunShape.h"
#include "RunStatus.h"
#include "TAinContext.h"

// The taps that every run's frames go to, in order. Each run they begin and take each frame in
// the order listed and end in the reverse order: a tap listed later ends first, so its end lines
// come first and what an earlier tap says at the end (the stream's end message) follows them.
//
// While a run has taps, each frame also carries its events to them: where channel 0 crossed the
// three limit levels (LimitDetector), a level moved, and the marks scripts sent. A run without
// taps finds none: they would have nowhere to go.
//
// Threads: Set on the main thread (the session) while no run uses the taps (before Run wakes
// the worker). BeginRun, Offer and EndRun on the worker, or on the main thread once the worker
// has gone. AddTo on any thread.
class FrameTaps {
 public:
  // The list; null entries are left out. The taps must outlive their place in it.
  void Set(std::vector<FrameTap*> taps);
  // A viewer told of every run and offered its frames while it watches (the Scope, the monitor
  // page). It must outlive its place here. Added like the list is set.
  void AddViewer(FrameViewer* viewer) {
    std::lock_guard lock(mutex_);
    if (viewer) viewers_.push_back(viewer);
  }

  // The acquisition on `ctx` has started: the run gets the next number and its shape, and each
  // tap begins. A replay's frames wait for room in the taps until ctx.StopRequested is set
  // (a file has no deadline); a board's never wait. Throws std::runtime_error "<tap>: <why>"
  // when a tap cannot; those already begun stay open for EndRun.
  void BeginRun(const TAinContext& ctx);
  // One converted frame of `scans` scans: stamped with the time, its first scan in the run and
  // the run's pace so far, its events found, offered to each tap. A board's never waits; a replay's waits for room (see BeginRun).
  // `sourceFrame`: the frame's number in its source (a replayed file's frame), for its marks.
  void Offer(const double* volts, int32_t scans, uint64_t sourceFrame = 0);
  // The run is over (`endReason` as FrameTap::EndRun): each open tap's end lines, then per
  // limit that was crossed "Limit 1 at 2.50 V: 3310 rising, 3310 falling", then "Events dropped
  // <n>" when some did not fit in their frame.
  std::vector<std::string> EndRun(const std::string& endReason);
  // The wake-up played the simulation: each tap's lines about it.
  std::vector<std::string> SimulationRan();

  // The level of limit `index` (0 to 2: iPlot1, iPlot2, iPlot3); a run in progress takes it
  // from its next frame on. Any thread.
  void SetLevel(int index, double level) { levels_[static_cast<size_t>(index)].store(level); }
  // The hysteresis of later runs, in volts (at least 0). Before Run.
  void SetHysteresis(double volts) { hysteresis_ = volts; }
  // Later runs play this file (its name) rather than take a board's frames: their shape says so,
  // and its recorded `marks` come again as events at their own scans. Between runs only.
  void SetReplayed(std::string name, std::vector<RecordedMark> marks = {}) {
    std::lock_guard lock(mutex_);
    replayed_ = std::move(name);
    replayedMarks_ = std::move(marks);
  }
  // A script's mark, at the newest scan when the next frame comes. False with the reason when
  // no run takes it (none begun, one without taps, or too many marks waiting for a frame). Any
  // thread. A run neither recorded nor streamed takes marks while a viewer watches it.
  bool Mark(std::string label, std::string& why);

  // The last run's shape, time and pace, its events per source, and each tap's statistics.
  void AddTo(RunStatus& status) const;

 private:
  mutable std::mutex mutex_;  // Set and BeginRun against AddTo; the marks waiting
  std::vector<FrameTap*> taps_;
  std::vector<FrameViewer*> viewers_;
  bool AnyViewerWatching() const;
  uint64_t runs_ = 0;
  void AddReplayedMarks(const double* volts, int32_t scans, uint64_t sourceFrame, int64_t timeNs);
  std::string replayed_;
  bool replayRun_ = false;  // the run begun last replays a file; worker thread
  const std::atomic<uint32_t>* waitForRoomUntil_ = nullptr;  // that run's stop flag; worker thread
  std::vector<RecordedMark> replayedMarks_;  // the replayed file's marks, in scan order
  int32_t scansPerFrame_ = 0;                // the run's; worker thread
  std::optional<RunShape> shape_;

  std::array<std::atomic<double>, LimitDetector::kLevels> levels_{2.5, 2.5, 2.5};
  double hysteresis_ = kDefaultHysteresis;
  // Worker only, while a run is open.
  LimitDetector detector_;
  int32_t channels_ = 0;
  int64_t nextScan_ = 0;
  uint64_t overflow_ = 0;  // events that did not fit in their frame
  std::vector<FrameEvent> events_;  // the frame's, reused
  std::vector<std::string> marksTaken_;  // reused
  // Marks waiting for the next frame, under mutex_; marksWaiting_ spares the worker the lock.
  bool open_ = false;  // between BeginRun and EndRun
  std::vector<std::string> marks_;
  std::atomic<bool> marksWaiting_{false};
  // Published for AddTo: events per source this run; detecting_ while the run finds them.
  std::array<std::atomic<uint64_t>, kEventSources> counts_{};
  std::atomic<bool> detecting_{false};
  // The run's pace by the host's clock: the first frame's first scan and time (worker only),
  // then the rate from it to the latest frame, NaN before two frames (each frame carries it
  // too); the run's end time.
  int64_t firstFrameScan_ = -1;
  int64_t firstFrameNs_ = 0;
  std::atomic<double> effectiveRate_{0.0};
  std::optional<std::chrono::system_clock::time_point> ended_;  // under mutex_
};

// The shape of a run on `ctx`, numbered `run`, started now.
RunShape RunShapeOf(const TAinContext& ctx, uint64_t run);
