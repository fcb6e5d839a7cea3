// SPDX-License-Identifier: GPL-3.0-or-later
#include "CsvSink.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "FileIo.h"

// Writes scans of voltages as CSV text to a file descriptor it owns. Start must come before the
// first Write, so that the header precedes the rows. Both build their text whole and hand it to
// Put, which alone advances the byte count. A write error is kept and makes later Write calls
// fail; Close, also run by the destructor, reports it.
CsvSink::CsvSink(int fd, std::string path, const RunShape& run)
    : fd_(fd), path_(std::move(path)), channels_(run.ChannelCount) {}

CsvSink::~CsvSink() { Close(); }

bool CsvSink::Put(const std::string& text) {
  if (fd_ < 0) return false;
  std::string why;
  if (!WriteAll(fd_, text.data(), text.size(), why)) {
    TruncateTo(fd_, size_);  // whole rows only
    error_ = "writing " + path_ + " failed: " + why;
    return false;
  }
  // Advances only after a complete write, so a failing Put still knows the last good end to cut
  // back to.
  size_ += text.size();
  return true;
}

bool CsvSink::Start() {
  std::string header = "scan";
  for (int32_t c = 0; c < channels_; ++c) header += ",ch" + std::to_string(c);
  header += '\n';
  if (!Put(header)) return false;
  Sha256 sha;
  sha.Add(header.data(), header.size());
  layout_.HeaderBytes = header.size();
  layout_.HeaderSha256 = sha.Hex();
  return true;
}

bool CsvSink::Write(int64_t firstScan, const double* volts, int32_t scans) {
  if (!error_.empty()) return false;
  // The longest shortest-form double is 24 characters; a scan number is at most 20.
  text_.resize(static_cast<size_t>(scans) * (21 + 25 * static_cast<size_t>(channels_)));
  char* out = text_.data();
  char* const end = out + text_.size();
  for (int32_t s = 0; s < scans; ++s) {
    out = std::to_chars(out, end, firstScan + s).ptr;
    for (int32_t c = 0; c < channels_; ++c) {
      *out++ = ',';
      // to_chars ignores the locale: always a point, and the value reads back exactly.
      out = std::to_chars(out, end, volts[static_cast<size_t>(s) * channels_ + c]).ptr;
    }
    *out++ = '\n';
  }
  // Cuts the worst-case room, 21 + 25 * 8 = 221 bytes a scan for eight channels, down to what was
  // written.
  text_.resize(static_cast<size_t>(out - text_.data()));
  if (!Put(text_)) return false;
  // Hashed only after Put succeeds, so a failed frame stays out of the digest.
  sha_.Add(text_.data(), text_.size());
  return true;
}

bool CsvSink::Close() {
  if (fd_ < 0) return error_.empty();
  if (::close(fd_) != 0 && error_.empty()) error_ = "closing " + path_ + " failed: " + std::strerror(errno);
  fd_ = -1;
  return error_.empty();
}
