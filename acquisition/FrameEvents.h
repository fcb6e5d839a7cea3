// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

// Where an event comes from: one of the three charts' limit lines (iPlot1, iPlot2, iPlot3), or
// a mark sent by a script.
enum class EventSource : uint8_t { Limit1, Limit2, Limit3, Mark };
inline constexpr int kEventSources = 4;
// What happened: channel 0 crossed a level upwards or downwards, a limit line was moved to a
// new level, or a script marked the moment.
enum class EventKind : uint8_t { Rising, Falling, Level, Mark };

const char* EventSourceName(EventSource source);  // "limit1" ... "mark"
const char* EventKindName(EventKind kind);        // "rising", "falling", "level", "mark"

// One event of a run, at one scan of channel 0.
struct FrameEvent {
  int64_t Scan = 0;    // the scan's index in the run, from 0 across frames
  int64_t TimeNs = 0;  // the frame's time plus the scan's offset in it at the scan rate
  EventSource Source = EventSource::Limit1;
  EventKind Kind = EventKind::Rising;
  double Level = NAN;  // the limit's level; none (NaN) for a mark
  double Value = 0.0;  // channel 0's sample at the scan
  std::string Label;   // a mark's text; empty otherwise
};

// A mark kept in a recording's events file: where it was and what it said. A replay of the
// recording shows it again at that scan.
struct RecordedMark {
  int64_t Scan = 0;
  std::string Label;
};

// The most events one frame carries to the taps: limit crossings and level moves up to their
// own bound (more are dropped and counted), and marks in room of their own, so that a mark a
// script was told is taken is never crowded out by a chattering signal. A script's mark is
// refused while kMaxFrameMarks wait; a replayed file's marks take what room is left.
inline constexpr int kMaxLimitEvents = 256;
inline constexpr int kMaxFrameMarks = 256;
inline constexpr int kMaxFrameEvents = kMaxLimitEvents + kMaxFrameMarks;

// One converted frame as every tap is offered it.
struct TapFrame {
  const double* Volts = nullptr;  // Scans x ChannelCount volts, scan after scan
  int32_t Scans = 0;              // at most the run's ScansPerFrame
  int64_t TimeNs = 0;             // when the worker took it (system clock)
  std::span<const FrameEvent> Events;  // in scan order, at most kMaxFrameEvents
  // Null: a tap with no room drops the frame (a board's frames do not wait). Else the source
  // has no deadline (a replay): a tap with no room waits for some, until this flag is set
  // (Stop, or the program closing), and only then drops the frame.
  const std::atomic<uint32_t>* WaitForRoomUntil = nullptr;
  // The number of its first scan in the run, dropped frames included: set once where the run's
  // frames are tapped, so every tap numbers the same scans alike.
  int64_t FirstScan = 0;
  // The run's scans per second by the host's clock from its first frame to this one, worked out
  // where the frames are tapped (the status and a recording's manifest show it); NaN before a
  // frame taken later than the first.
  double EffectiveRate = std::numeric_limits<double>::quiet_NaN();
  // A replay's frame: the number of its first scan in the file being played, which a seek
  // moves; -1 for a board's frame.
  int64_t SourceFirstScan = -1;
};
