#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FrameTap.h"
#include "RunShape.h"
#include "RunStatus.h"
#include "TAinContext.h"

// The taps that every run's frames go to, in order. Each run they begin and take each frame in
// the order listed and end in the reverse order: a tap listed later ends first, so its end lines
// come first and what an earlier tap says at the end (the stream's end message) follows them.
//
// Threads: Set on the GUI thread while no run uses the taps (before Run wakes the worker).
// BeginRun, Offer and EndRun on the worker, or on the GUI thread once the worker has gone.
// AddTo on any thread.
class FrameTaps {
 public:
  // The list; null entries are left out. The taps must outlive their place in it.
  void Set(std::vector<FrameTap*> taps);

  // The acquisition on `ctx` has started: the run gets the next number and its shape, and each
  // tap begins. Throws std::runtime_error "<tap>: <why>" when a tap cannot; those already begun
  // stay open for EndRun.
  void BeginRun(const TAinContext& ctx);
  // One converted frame of `scans` scans. Never waits.
  void Offer(const double* volts, int32_t scans) {
    for (FrameTap* tap : taps_) tap->Offer(volts, scans);
  }
  // The run is over (`endReason` as FrameTap::EndRun): each open tap's end lines.
  std::vector<std::string> EndRun(const std::string& endReason);
  // The wake-up played the simulation: each tap's lines about it.
  std::vector<std::string> SimulationRan();

  // The last run's shape and each tap's statistics.
  void AddTo(RunStatus& status) const;

 private:
  mutable std::mutex mutex_;  // Set and BeginRun against AddTo
  std::vector<FrameTap*> taps_;
  uint64_t runs_ = 0;
  std::optional<RunShape> shape_;
};

// The shape of a run on `ctx`, numbered `run`, started now.
RunShape RunShapeOf(const TAinContext& ctx, uint64_t run);
