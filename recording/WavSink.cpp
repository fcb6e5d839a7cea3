// SPDX-License-Identifier: GPL-3.0-or-later
#include "WavSink.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "FileIo.h"
#include "WavLayout.h"

#ifndef KX_SOFTWARE
#define KX_SOFTWARE "kestrix-ain"
#endif

WavSink::WavSink(int fd, std::string path, const RunShape& run)
    : fd_(fd), path_(std::move(path)), channels_(run.ChannelCount) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(run.ScanRate));
  info.channels = run.ChannelCount;
  info.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
  file_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
  if (file_ == nullptr) {
    error_ = std::string("cannot write WAV to ") + path_ + ": " + sf_strerror(nullptr);
    return;
  }
  // A plain WAV that any reader opens, until the data passes 4 GiB.
  sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  // Set before the first sample, the text goes into the header, not after the data.
  const std::string comment = "Input range " + run.InputRange + "; " +
                              std::to_string(run.ChannelCount) + " channels in scan order, volts";
  sf_set_string(file_, SF_STR_TITLE, "Kestrix Analog Input recording");
  sf_set_string(file_, SF_STR_DATE, IsoUtc(run.Started).c_str());
  sf_set_string(file_, SF_STR_SOFTWARE, KX_SOFTWARE);
  sf_set_string(file_, SF_STR_COMMENT, comment.c_str());
  size_ = FileSize(fd_);
}

WavSink::~WavSink() { Close(); }

bool WavSink::Fail(const std::string& what) {
  const int err = errno;
  const char* why = err != 0 ? std::strerror(err) : sf_strerror(file_);
  error_ = what + " " + path_ + " failed: " + why;
  return false;
}

bool WavSink::Write(int64_t, const double* volts, int32_t scans) {
  if (file_ == nullptr || !error_.empty()) return false;
  const size_t n = static_cast<size_t>(scans) * static_cast<size_t>(channels_);
  samples_.resize(n);
  for (size_t i = 0; i < n; ++i) samples_[i] = static_cast<float>(volts[i]);
  const uint64_t before = size_;
  errno = 0;
  if (sf_writef_float(file_, samples_.data(), scans) != scans) {
    Fail("writing");
    // Whole frames only. libsndfile counts the scans of a partial write as written, and its
    // final header would claim them: cut back through it, so the header counts what is left.
    sf_count_t keep = scansWritten_;
    sf_command(file_, SFC_FILE_TRUNCATE, &keep, sizeof keep);
    TruncateTo(fd_, before);
    return false;
  }
  scansWritten_ += scans;
  size_ = FileSize(fd_);
  static_assert(std::endian::native == std::endian::little, "the data chunk's bytes are the floats' own");
  sha_.Add(samples_.data(), n * sizeof(float));
  return true;
}

bool WavSink::Flush() {
  if (file_ == nullptr || !error_.empty()) return false;
  errno = 0;
  sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  if (sf_error(file_) != SF_ERR_NO_ERROR) return Fail("updating the header of");
  return true;
}

bool WavSink::Close() {
  if (file_ != nullptr) {
    // libsndfile's final header leaves the text chunk out of the RIFF size when no sample was
    // written; a header written first makes it count (and is rewritten the same way after).
    if (error_.empty() && scansWritten_ == 0) Flush();
    errno = 0;
    const int rc = sf_close(file_);  // writes the final header
    file_ = nullptr;
    if (rc != 0 && error_.empty()) Fail("closing");
    if (fd_ >= 0) ReadLayout();
  }
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && error_.empty()) Fail("closing");
    fd_ = -1;
  }
  return error_.empty();
}

// The final header as it lies in the file: libsndfile's own chunks (PEAK, LIST...) included.
void WavSink::ReadLayout() {
  size_ = FileSize(fd_);
  WavLayout wav;
  std::string why;
  if (!ReadWavLayout(fd_, size_, wav, why)) return;
  Sha256 header;
  if (!HashRange(fd_, 0, wav.DataBegin, header, why)) return;
  const uint64_t end = std::min(size_, wav.DataBegin + wav.DataDeclared + (wav.DataDeclared & 1));
  Sha256 after;
  if (!HashRange(fd_, end, size_, after, why)) return;
  layout_.HeaderBytes = wav.DataBegin;
  layout_.HeaderSha256 = header.Hex();
  layout_.AfterDataBytes = size_ - end;
  layout_.AfterDataSha256 = after.Hex();
}
