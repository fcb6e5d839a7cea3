// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "FrameEvents.h"
#include "RunShape.h"
#include "RunStatus.h"

// Whatever takes every converted frame of a run without making a board's acquisition wait: the
// recorder, the stream. The worker begins each tap when the board starts, offers it each frame
// in turn and ends it when the run is over; the session only lists the taps (FrameTaps).
//
// Threads: BeginRun, Offer and EndRun come from one producer thread (the worker), one run at a
// time. AddTo may come from any thread.
class FrameTap {
 public:
  virtual ~FrameTap() = default;

  // How a line names the tap when it cannot begin: "recording", "streaming".
  virtual const char* Name() const = 0;
  // A run begins. Throws when the tap cannot take it (no thread, no memory): the run then does
  // not start, and the taps already begun are ended with the line that says so.
  virtual void BeginRun(const RunShape& run) = 0;
  // One frame and its events. A frame the tap has no room for is dropped and counted, its
  // events with it; a board's at once, a replay's once waiting for room is over
  // (TapFrame::WaitForRoomUntil). A tap's own queue is what waits: never a consumer's peer (a
  // stream subscriber falls behind alone).
  virtual void Offer(const TapFrame& frame) = 0;
  // The run ends; `endReason` is the line that says why, "" when by Stop. Returns the lines to
  // log, none when no run was begun.
  virtual std::vector<std::string> EndRun(const std::string& endReason) = 0;
  // A wake-up that played the simulation instead of a board run: the lines to log about it.
  virtual std::vector<std::string> SimulationRan() { return {}; }
  // Puts the tap's statistics into `status`.
  virtual void AddTo(RunStatus& status) const = 0;
};
