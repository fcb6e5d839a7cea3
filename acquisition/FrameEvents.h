#pragma once
#include <cmath>
#include <cstdint>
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

// The most events one frame carries to the taps; more in one frame are dropped and counted.
inline constexpr int kMaxFrameEvents = 256;

// One converted frame as every tap is offered it.
struct TapFrame {
  const double* Volts = nullptr;  // Scans x ChannelCount volts, scan after scan
  int32_t Scans = 0;              // at most the run's ScansPerFrame
  int64_t TimeNs = 0;             // when the worker took it (system clock)
  std::span<const FrameEvent> Events;  // in scan order, at most kMaxFrameEvents
};
