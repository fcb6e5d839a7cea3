// SPDX-License-Identifier: GPL-3.0-or-later
// The Scope's memory of the run: the newest 60 s of every channel, and what a chart needs to
// draw any part of it fast at any zoom, one min/max pair per pixel column.
//
// Layout and memory. Samples are kept as float (ample for a screen) in a ring per channel,
// with a min/max summary per block of 64 scans kept in a second, smaller ring beside it. The
// ring holds ceil(60 s x rate / 64) + 1 blocks, so that the whole 60 s stays intact while the
// newest block is being filled; at 34375 scans/s that is 32228 blocks = 2 062 592 scans:
//   samples   2 062 592 x 8 channels x 4 bytes = 66.0 MB
//   summaries   32 228 x 8 channels x 8 bytes =  2.1 MB
// 68.1 MB for 8 channels (8.5 MB a channel); at 1000 scans/s, 1.9 MB for 8. MemoryBytes()
// says what a given shape holds. Only the newest 60 s ever shows: older scans still in the
// ring's spare block are outside every answer.
//
// Time. A scan's number counts from the run's start, so its time is scan / rate seconds. Each
// frame comes with the number of its first scan; frames may be of any length.
//
// Threads. Not locked: one thread owns a ScopeHistory, feeding it and asking it. The Scope
// window feeds it on the GUI thread as frames arrive (a frame of 1024 x 8 costs about 15 us)
// and asks it when it paints (a minute over 1000 columns, 8 channels: about 1.5 ms; see
// docs/scope-history.md); a worker thread that takes the feeding over keeps both behind its
// own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

inline constexpr int kScopeMaxChannels = 8;
inline constexpr double kScopeHistorySeconds = 60.0;
inline constexpr double kScopeMinSpanSeconds = 0.001;
inline constexpr double kScopeMaxSpanSeconds = kScopeHistorySeconds;
// Beyond this rate the ring for 60 s would outgrow a desktop's memory (8 channels at 100 000
// scans/s already hold 192 MB).
inline constexpr double kScopeMaxScanRate = 100000.0;
inline constexpr int kScopeMaxColumns = 16384;

// How a span of `scans` scans ending before scan `endScan` is spread over `width` pixel
// columns. Column c covers the scans [ColumnFirstScan(c), ColumnFirstScan(c + 1)): every scan
// of the span lies in exactly one column, so a one-sample spike always reaches a column. With
// fewer scans than columns (`points`), a column instead shows the one sample under its middle,
// PointScan(c), as both its min and max, and the chart draws lines between the columns' points
// instead of vertical bars; every sample of the span is then shown by at least one column.
struct ColumnLayout {
  int64_t firstScan = 0;  // the span's first scan (negative when it reaches before the run)
  int64_t scans = 1;      // scans in the span, at least 1
  int width = 1;          // pixel columns
  bool points = false;    // fewer scans than columns
  // Column 0's number on the grid of columns fixed to the scans (see LayOutGridColumns); 0 for
  // a layout of its own. Only the boundaries move with it: column c of a grid layout starts
  // where column gridColumn + c of the grid does.
  int64_t gridColumn = 0;

  int64_t ColumnFirstScan(int column) const {
    // Column gridColumn + c starts at floor((gridColumn + c) x scans / width); of gridColumn
    // only its remainder by width counts, which keeps the product small.
    const int64_t phase = (gridColumn % width + width) % width;
    return firstScan + (phase + column) * scans / width - phase * scans / width;
  }
  // The column holding `scan`, which must lie within the span or a column either side of it.
  int64_t ColumnOf(int64_t scan) const {
    const int64_t phase = (gridColumn % width + width) % width;
    const int64_t x = scan - firstScan + phase * scans / width;  // from the grid's column `phase`
    // The last column c with (phase + c) x scans / width <= x.
    const int64_t n = (x + 1) * width;
    return (n >= 0 ? (n + scans - 1) / scans : -((-n) / scans)) - 1 - phase;
  }
  int64_t PointScan(int column) const {
    return firstScan + (2 * int64_t{column} + 1) * scans / (2 * int64_t{width});
  }
  // The time at the left edge of a column, from the run's start.
  double ColumnSeconds(int column, double scanRate) const {
    return (static_cast<double>(firstScan) +
            static_cast<double>(column) * static_cast<double>(scans) / width) /
           scanRate;
  }
};

// The layout for `spanSeconds` (held to 1 ms .. 60 s) ending before scan `endScan` (for the
// live view, ScopeHistory::EndScan()), over `width` columns (1 .. kScopeMaxColumns) at
// `scanRate`. Nothing for a width, rate or span that is not a number in range.
std::optional<ColumnLayout> LayOutColumns(int64_t endScan, double spanSeconds, int width,
                                          double scanRate);

// The same span over a grid of columns fixed to the scans: column j of the grid covers the
// scans [floor(j x scans / width), floor((j + 1) x scans / width)), and the layout shows the
// `width` grid columns up to the one holding the newest scan (endScan - 1): its columns reach
// less than one column past endScan and start less than one after endScan - scans. A later layout of the same span and width shows the same columns moved by a
// whole number of them, each holding the scans it held before: the picture can be scrolled
// and only its new columns worked out. With fewer scans than columns (`points`), the layout of
// LayOutColumns, which no grid serves.
std::optional<ColumnLayout> LayOutGridColumns(int64_t endScan, double spanSeconds, int width,
                                              double scanRate);

// One pixel column: the lowest and highest sample in it, in volts. Both are NaN when no kept
// sample falls in it (before the run, older than 60 s, after the newest scan, or a gap).
struct ColumnRange {
  float min = 0;
  float max = 0;
  bool Empty() const { return !(min <= max); }
};

class ScopeHistory {
 public:
  static constexpr int kBlockScans = 64;

  // Holds nothing until shaped by Reset.
  ScopeHistory() = default;

  // Shapes the history for a run of `channels` (1 .. 8) at `scanRate` scans/s and empties it.
  // False, and the history unchanged, when either is out of range.
  bool Reset(int channels, double scanRate);
  // Empties the history, keeping its shape.
  void Clear();

  // Adds a frame of interleaved volts, channel after channel within a scan and scan after
  // scan (the run's VoltsBuffer), whose first scan is `firstScan`. A frame that starts before
  // the newest kept scan begins a new history (a new run counts from 0 again); one that starts
  // after it leaves the scans between as a gap that shows as empty columns. False, and
  // nothing changed, when the history is not shaped, `firstScan` is negative or the frame's
  // length is not a whole number of scans.
  bool Append(int64_t firstScan, std::span<const double> volts);

  int Channels() const { return channels_; }
  double ScanRate() const { return scanRate_; }
  // Scans in 60 s at this rate: the most that ever shows.
  int64_t HistoryScans() const { return historyScans_; }
  // The kept scans are [OldestScan(), EndScan()); both equal when the history is empty.
  int64_t OldestScan() const;
  int64_t EndScan() const { return end_; }
  bool Empty() const { return OldestScan() == end_; }
  std::size_t MemoryBytes() const;

  // Fills `out` (layout.width entries) with the min and max of `channel` in each column of
  // `layout`. False, and `out` untouched, for a channel out of range or a size that does not
  // match the layout.
  bool Columns(int channel, const ColumnLayout& layout, std::span<ColumnRange> out) const;
  // The same for the columns [firstColumn, firstColumn + out.size()) of `layout` only; false
  // for columns outside it.
  bool Columns(int channel, const ColumnLayout& layout, int firstColumn,
               std::span<ColumnRange> out) const;

 private:
  ColumnRange Range(int channel, int64_t from, int64_t to) const;
  void ScanRaw(int channel, int64_t from, int64_t to, float& lo, float& hi) const;
  void ResetBlock(int64_t blockSlot);

  int channels_ = 0;
  double scanRate_ = 0;
  int64_t historyScans_ = 0;
  int64_t blocks_ = 0;    // block slots in the ring
  int64_t capacity_ = 0;  // scan slots in the ring: blocks_ x kBlockScans
  bool started_ = false;  // a frame has set origin_
  int64_t origin_ = 0;    // the first scan since the last Clear
  int64_t end_ = 0;       // one past the newest scan
  // Channel after channel: channel c's ring is [c x capacity_, (c + 1) x capacity_), its
  // block summaries [c x blocks_, (c + 1) x blocks_).
  std::vector<float> samples_;
  std::vector<float> blockMin_;
  std::vector<float> blockMax_;
};

// The time axis under a layout: the seconds of the first and last column, and ticks every
// `stepSeconds`, a 1, 2 or 5 x 10^k s step, the smallest that puts at most `maxTicks` ticks on
// the axis. A tick's label reads in ms below 1 s ("0 ms", "250 ms", "0.5 ms"), else in s
// ("1 s", "12.5 s", "10.0005 s"), with as many decimals as the step needs.
struct TimeTick {
  double seconds = 0;
  double column = 0;  // the column it falls on, fractional
  std::string label;
};
struct TimeAxis {
  double firstSeconds = 0;
  double lastSeconds = 0;
  double stepSeconds = 0;
  std::vector<TimeTick> ticks;
};
TimeAxis MakeTimeAxis(const ColumnLayout& layout, double scanRate, int maxTicks);
