// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A recording opened for replay: a WAV or RF64 that libsndfile reads (1 to 8 channels, float
// or PCM; its rate and channels from the file), or a CSV as the program records it ("scan,ch0,
// ...", one row a scan, a byte-order mark allowed before it; its rate from the manifest
// beside it, else the board's 34375 scans/s).
// The values come back exactly as the file holds them: a float WAV's floats, a CSV's numbers
// as parsed, a PCM file's samples as libsndfile scales them (full scale 1.0).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kxreplay {

inline constexpr int kMaxChannels = 8;
inline constexpr double kBoardScanRate = 34375.0;
inline constexpr int32_t kDefaultScansPerFrame = 1024;
inline constexpr int32_t kMaxScansPerFrame = 65536;

class ReplayFile {
 public:
  ReplayFile();
  ~ReplayFile();
  ReplayFile(const ReplayFile&) = delete;
  ReplayFile& operator=(const ReplayFile&) = delete;

  // Opens and checks `path`. False, with one line saying why in `why`, when it cannot be
  // replayed: missing, unreadable, empty, not audio or not numbers, more than 8 channels, a
  // rate of 0, no scan at all; or its manifest is there and cannot be read, or gives a CSV no
  // rate above 0, or asks for a frame size that cannot be played at the file's rate (naming
  // the field and its value).
  bool Open(const std::string& path, std::string& why);

  int32_t Channels() const { return channels_; }
  double ScanRate() const { return rate_; }
  uint64_t Scans() const { return scans_; }
  // The frame size to play it in: its manifest's, else 1024. A manifest's is at least 1024
  // scans, or at a rate under 34375 scans/s enough for no more than the board's 33.6 frames
  // a second; at most 65536, the driver's largest frame.
  int32_t ScansPerFrame() const { return scansPerFrame_; }
  const std::string& Path() const { return path_; }

  // Up to `scans` scans from scan `first` into `volts` (channels side by side). Returns the
  // scans read: fewer at the file's end; -1 when the file can no longer be read as it was
  // opened (it shrank, changed or went), with `why`.
  int64_t Read(uint64_t first, int32_t scans, double* volts, std::string& why);

 private:
  bool OpenCsv(std::string& why);
  int64_t ReadCsv(uint64_t first, int32_t scans, double* volts, std::string& why);

  std::string path_;
  int32_t channels_ = 0;
  double rate_ = 0;
  uint64_t scans_ = 0;
  int32_t scansPerFrame_ = kDefaultScansPerFrame;
  double csvRate_ = kBoardScanRate;
  int64_t size_ = 0;      // the file as it was opened: a replay ends when it changes
  int64_t modified_ = 0;  // ns
  // WAV and RF64, through libsndfile.
  struct SndFile;
  std::unique_ptr<SndFile> snd_;
  // CSV: the byte offset of every 1024th row (row i*1024 starts at rowOffsets_[i]), and where
  // the last read ended, so playing on reads on without a seek.
  std::FILE* csv_ = nullptr;
  std::vector<uint64_t> rowOffsets_;
  uint64_t csvNextScan_ = UINT64_MAX;
  std::string line_;
};

}  // namespace kxreplay
