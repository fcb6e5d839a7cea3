// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A recording longer than 2^32 frames without the disk it would take: a sparse RF64 of 2
// channels of 8 bits at 30 scans/s, one scan a frame (its manifest says so), silent (-1.0) but for a few
// scans written at `at`.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Slow enough that frames of one scan come no faster than the board's own (a frame of 1024 scans
// at 34375 scans/s), so the replay takes its manifest's frame size.
inline constexpr uint32_t kLongRecordingRate = 30;

// False when it could not be written.
inline bool MakeLongRecording(const std::string& path, uint64_t scans, uint64_t at, const std::vector<uint8_t>& samples) {
  std::ofstream(path + ".manifest.json") << R"({"scans_per_frame": 1})";
  unsigned char h[80] = {};
  auto put = [&](size_t offset, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h[offset + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
  };
  const uint64_t data = scans * 2;
  std::memcpy(h, "RF64", 4), put(4, 0xFFFFFFFF, 4), std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "ds64", 4), put(16, 28, 4), put(20, 72 + data, 8), put(28, data, 8), put(36, scans, 8);
  std::memcpy(h + 48, "fmt ", 4), put(52, 16, 4), put(56, 1, 2), put(58, 2, 2), put(60, kLongRecordingRate, 4);
  put(64, kLongRecordingRate * 2, 4), put(68, 2, 2), put(70, 8, 2);
  std::memcpy(h + 72, "data", 4), put(76, 0xFFFFFFFF, 4);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
                  ::pwrite(fd, samples.data(), samples.size(), static_cast<off_t>(sizeof h + at * 2)) ==
                      static_cast<ssize_t>(samples.size()) &&
                  ::ftruncate(fd, static_cast<off_t>(sizeof h + data)) == 0;  // sparse: nothing written
  ::close(fd);
  return ok;
}
