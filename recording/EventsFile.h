// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "FrameEvents.h"

// What a recorded file's events file is called: "take.wav" -> "take.wav.events.csv".
inline constexpr const char* kEventsFileSuffix = ".events.csv";
inline constexpr const char* kEventsHeader = "scan,time_s,source,kind,level,value,label\n";

// One event as a row of the events file, with its line end: time_s as seconds and nine
// decimals from time_ns exactly, numbers in their shortest exact form, a mark's empty level as
// an empty field, the label quoted as RFC 4180 says when it holds a comma, quote or line end.
std::string EventsCsvRow(const FrameEvent& event);
// The same, appended to `row` without allocating once `row` has room.
void AppendEventsCsvRow(std::string& row, const FrameEvent& event);

// How much of an events file ReadMarks takes in: it runs before a replay can start (on the
// window's thread), so a file that is not one of ours, or is huge, costs a bounded time and
// memory. A row of this program is at most about 500 bytes (a label of 200, quoted).
struct MarkReadLimits {
  size_t MaxRowBytes = 4096;
  size_t MaxMarks = 100000;
  uint64_t MaxBytes = uint64_t{256} << 20;  // 0.1 s of rows as written, 0.45 s of quoted ones
};

// The marks of the events file at `path` in scan order, read as RFC 4180 says a block at a
// time; none when there is no such regular file. Rows that do not read as events are skipped;
// a mark whose label breaks the rule of a script's `mark` (MarkLabelProblem), or whose scan is
// not a number, is refused. Reading stops at a row longer than the limit, at a quoted field
// the file never closes, past the limit of marks or of bytes. `note` is empty, or one line
// for the log saying what was refused or left unread.
std::vector<RecordedMark> ReadMarks(const std::string& path, std::string& note, const MarkReadLimits& limits = {});

// The events file of one recorded run, written as the run goes: the rows of the frames in the
// recording are kept and written together whenever the recording's header is brought up to
// date (Flush), so a killed program leaves the events of what its file reads back to; a write
// per frame cost the writer more than its rows. Used by one thread at a time (the recorder's
// writer).
class EventsFile {
 public:
  EventsFile() = default;
  ~EventsFile();
  EventsFile(const EventsFile&) = delete;
  EventsFile& operator=(const EventsFile&) = delete;

  // Creates `path` (never replacing a file) and writes the header. False with Error() set.
  bool Create(const std::string& path);
  // Keeps a frame's rows for the next Flush (at once past 64 KiB of them).
  bool Append(std::span<const FrameEvent> events);
  // Writes the rows kept, whole rows only. Close flushes too.
  bool Flush();
  bool Close();
  const std::string& Path() const { return path_; }
  const std::string& Error() const { return error_; }
  uint64_t Rows() const { return rows_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string error_;
  std::string text_;  // the rows kept for the next Flush
  uint64_t pendingRows_ = 0;
  uint64_t rows_ = 0;
  uint64_t size_ = 0;  // bytes written whole
};
