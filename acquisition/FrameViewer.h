// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "FrameEvents.h"
#include "RunShape.h"

// Whatever looks at a run's frames on screen while it goes (the Scope window), unlike a tap
// (FrameTap) only while it is watching: a run without recorder or stream still reaches it, it
// adds no line to the log and nothing to status, and it may start or stop watching in the
// middle of a run. It is told of every run, watching or not, so that it knows the run it
// joins.
//
// Threads: BeginRun, Offer and EndRun come from the run's producer thread (the worker) and must
// never wait on the viewer's own consumer: a viewer with no room skips the frame and counts it.
// Watching from any thread.
class FrameViewer {
 public:
  virtual ~FrameViewer() = default;
  // Offer is called only while this is true.
  virtual bool Watching() const = 0;
  virtual void BeginRun(const RunShape& run) = 0;
  virtual void Offer(const TapFrame& frame) = 0;
  virtual void EndRun() = 0;
};
