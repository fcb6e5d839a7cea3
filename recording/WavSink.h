// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <sndfile.h>

#include <string>
#include <vector>

#include "FrameSink.h"
#include "Sha256.h"

// WAV with 32-bit float samples through libsndfile: RF64 that stays a plain WAV (RIFF) while
// the file is under 4 GiB and turns into RF64 past it; one sample frame per scan, the scan
// rate as sample rate; title, date, software and input range in the LIST/INFO text.
class WavSink : public FrameSink {
 public:
  // Takes over `fd`, an empty file open for writing; Ok() tells whether libsndfile took it.
  WavSink(int fd, std::string path, const RunShape& run);
  ~WavSink() override;

  bool Ok() const { return file_ != nullptr; }

  const std::string& Path() const override { return path_; }
  bool Write(int64_t firstScan, const double* volts, int32_t scans) override;
  bool Flush() override;
  bool Close() override;
  std::string Error() const override { return error_; }
  uint64_t Size() const override { return size_; }
  std::string DataSha256() const override { return sha_.Hex(); }
  FileLayout Layout() const override { return layout_; }

 private:
  bool Fail(const std::string& what);
  void ReadLayout();

  int fd_;
  std::string path_;
  int32_t channels_;
  SNDFILE* file_ = nullptr;
  std::vector<float> samples_;
  sf_count_t scansWritten_ = 0;  // whole frames' scans in the file
  uint64_t size_ = 0;
  std::string error_;
  Sha256 sha_;  // of the data chunk: the float32 samples of every whole frame written
  FileLayout layout_;  // read back from the file once its final header is written
};
