// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "FrameEvents.h"
#include "RunShape.h"

// What the last Run started: nothing yet, a board, the simulation, or a replayed file.
enum class RunSource { None, Board, Simulation, Replay };

// One look at the program's run, taken on any thread and shown by the status bar and by the
// control socket's `status`.
struct RunStatus {
  bool Running = false;  // a run is under way (see Session::RunInProgress)
  RunSource Source = RunSource::None;
  // The current or last frame loop's counts: frames taken from the board, frames the charts
  // never drew, the last "Update Interval" (none before the first).
  uint64_t Frames = 0;
  uint64_t ChartFramesSkipped = 0;
  std::optional<double> LastUpdateIntervalMs;
  std::optional<RunShape> Shape;  // the current or last run's; none before the first
  // The current or last run's time from its start to now (or its end), and its scans per
  // second by the host's clock from its first frame to its last; none before two frames.
  double RunSeconds = 0.0;
  std::optional<double> EffectiveRate;
  // Events of the current or last run per EventSource; none when that run found none (it had
  // nowhere to send them: no recording, no stream).
  std::optional<std::array<uint64_t, kEventSources>> Events;

  struct Recording {
    bool FileOpen = false;  // a run is being recorded and its file is open
    std::string Path;       // that file; empty when none is open
    uint64_t Bytes = 0;
    uint64_t FramesWritten = 0;  // of the current or last recorded run
    uint64_t FramesLost = 0;     // of that run so far: dropped or not written
    std::string Failure;         // that run's first failure so far; empty while all is well
    int QueuePercent = 0;        // the writer's queue, how full this moment
    std::optional<uint64_t> FreeDiskBytes;  // on the file's file system; none when unknown
    std::optional<double> SecondsLeft;      // at the recording's rate of bytes
  };
  std::optional<Recording> Recorder;  // none: runs are not recorded

  struct Streaming {
    std::string Endpoint;  // as bound
    bool Publishing = false;     // a run is being published
    uint64_t Run = 0;            // the current or last run published; 0 before any
    uint64_t FramesPublished = 0;
    uint64_t FramesDropped = 0;  // for want of room in the queue
    uint64_t Subscribers = 0;    // connected now
  };
  std::optional<Streaming> Stream;  // none: not streaming
};
