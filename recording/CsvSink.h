// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <string>

#include "FrameSink.h"
#include "Sha256.h"

// Text for spreadsheets and scripts: a header row "scan,ch0,...,ch7", then one row per scan:
// the scan's number since the run began, then each channel's volts in the shortest form that
// reads back as the same double, always with a point as decimal separator.
class CsvSink : public FrameSink {
 public:
  // Takes over `fd`, an empty file open for writing.
  CsvSink(int fd, std::string path, const RunShape& run);
  ~CsvSink() override;

  // Writes the header row; false when that fails.
  bool Start();

  const std::string& Path() const override { return path_; }
  bool Write(int64_t firstScan, const double* volts, int32_t scans) override;
  bool Flush() override { return error_.empty(); }  // every frame goes out whole as written
  bool Close() override;
  std::string Error() const override { return error_; }
  uint64_t Size() const override { return size_; }
  std::string DataSha256() const override { return sha_.Hex(); }
  FileLayout Layout() const override { return layout_; }

 private:
  bool Put(const std::string& text);

  int fd_;
  std::string path_;
  int32_t channels_;
  std::string text_;  // one frame's rows, reused
  uint64_t size_ = 0;
  std::string error_;
  Sha256 sha_;  // of every byte after the header line
  FileLayout layout_;  // the header line
};
