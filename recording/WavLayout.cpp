// SPDX-License-Identifier: GPL-3.0-or-later
#include "WavLayout.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "FileIo.h"

namespace {

// Finds a WAV's samples by walking its chunks from byte 12, within the file's first 1 MiB at most.
// The fmt and ds64 fields are picked up on the way and the data chunk ends the walk, so chunks
// after the samples are not parsed. Numbers are built from little-endian bytes, whatever the
// host's order.
uint16_t Le16(const char* b) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[0]) | static_cast<unsigned char>(b[1]) << 8);
}
uint32_t Le32(const char* b) { return Le16(b) | static_cast<uint32_t>(Le16(b + 2)) << 16; }
uint64_t Le64(const char* b) { return Le32(b) | static_cast<uint64_t>(Le32(b + 4)) << 32; }

constexpr uint16_t kExtensible = 0xFFFE;

}  // namespace

bool ReadWavLayout(int fd, uint64_t size, WavLayout& layout, std::string& error) {
  std::vector<char> head(static_cast<size_t>(std::min(size, kWavHeaderLimit)));
  const int64_t got = ReadAt(fd, 0, head.data(), head.size());
  if (got < 0) {
    error = std::strerror(errno);
    return false;
  }
  head.resize(static_cast<size_t>(got));
  const char* b = head.data();
  if (head.size() < 12 || (std::memcmp(b, "RIFF", 4) != 0 && std::memcmp(b, "RF64", 4) != 0) ||
      std::memcmp(b + 8, "WAVE", 4) != 0) {
    error = "not a WAV file";
    return false;
  }
  layout = {};
  uint64_t ds64Data = 0;
  uint64_t at = 12;
  while (at + 8 <= head.size()) {
    const uint64_t chunk = Le32(b + at + 4);
    const uint64_t body = at + 8;
    // The data size is the second 8-byte field of ds64, after the RIFF size, hence offset 8 and
    // the 16 bytes needed.
    if (std::memcmp(b + at, "ds64", 4) == 0 && body + 16 <= head.size()) ds64Data = Le64(b + body + 8);
    // A fmt that is too short or runs past the bytes read is skipped, which leaves HasFormat false
    // for the caller to judge.
    if (std::memcmp(b + at, "fmt ", 4) == 0 && chunk >= 16 && body + chunk <= head.size()) {
      const char* f = b + body;
      layout.HasFormat = true;
      layout.FormatTag = Le16(f);
      layout.Channels = Le16(f + 2);
      layout.SampleRate = Le32(f + 4);
      layout.BlockAlign = Le16(f + 12);
      layout.BitsPerSample = Le16(f + 14);
      // An extensible fmt names its real format in the sub-format's first two bytes.
      if (layout.FormatTag == kExtensible && chunk >= 40) layout.FormatTag = Le16(f + 24);
    }
    if (std::memcmp(b + at, "data", 4) == 0) {
      layout.DataBegin = body;
      layout.DataDeclared = chunk == 0xFFFFFFFFu ? ds64Data : chunk;
      return true;
    }
    // An odd body is padded to an even length: 5 bytes at 20 put the next chunk at 26. The sum is
    // 64-bit, so a huge size ends the loop instead of wrapping.
    at = body + chunk + (chunk & 1);
  }
  error = "no data chunk";
  return false;
}

std::string SampleFormatName(uint16_t tag, uint16_t bits) {
  const std::string kind = tag == 3 ? "float" : tag == 1 ? "PCM" : "format " + std::to_string(tag);
  return std::to_string(bits) + "-bit " + kind;
}
