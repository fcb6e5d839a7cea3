// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FileLayout.h"
#include "RunShape.h"

// One open recording file. Used by one thread at a time (the recorder's writer thread).
class FrameSink {
 public:
  virtual ~FrameSink() = default;

  // The path of the file actually written.
  virtual const std::string& Path() const = 0;
  // Appends `scans` scans of ChannelCount volts each, scan after scan; `firstScan` is the
  // number of the first of them since the run began. False on failure (see Error()); a frame
  // that fails leaves nothing of itself in the file.
  virtual bool Write(int64_t firstScan, const double* volts, int32_t scans) = 0;
  // Brings the file's header up to date, so a file cut off after this reads back to here.
  virtual bool Flush() = 0;
  // Final header; the file is closed whatever the result.
  virtual bool Close() = 0;
  // Why the last call failed.
  virtual std::string Error() const = 0;
  // Bytes in the file.
  virtual uint64_t Size() const = 0;
  // SHA-256 (hex) of the sample data written so far, whole frames only: a WAV's data chunk, a
  // CSV's bytes after its header line.
  virtual std::string DataSha256() const = 0;
  // The bytes around the samples, once Close() has written them; nothing while unknown.
  virtual FileLayout Layout() const { return {}; }
};

// Opens the file of one run; null on failure, with the reason in `error`.
using SinkFactory =
    std::function<std::unique_ptr<FrameSink>(const RunShape& run, std::string& error)>;
