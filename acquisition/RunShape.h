// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// What one run is, fixed for the whole run: made once when the acquisition starts and handed to
// every tap and to status, so that a file, the stream and status describe the same run.
// Plain C++: the recorder and the stream read it without knowing the board's record.
struct RunShape {
  uint64_t Run = 0;                   // the program's runs, counting from 1
  uint32_t Adapter = 0;               // the board's adapter index
  int32_t ChannelCount = 0;           // values per scan, side by side in channel-list order
  std::vector<uint32_t> ChannelList;  // the board's input of each value in a scan
  double ScanRate = 0.0;              // scans per second
  int32_t ScansPerFrame = 0;          // the most scans one frame holds
  std::string InputRange;             // e.g. "+-10 V"
  std::chrono::system_clock::time_point Started{};  // when the acquisition started
  std::string Replayed;               // a replay's file name; empty when a board gives the frames
};

// How far `effectiveRate` (scans per second by the host's clock) is from `scanRate`, in parts per
// million to one decimal, as the status and a recording's manifest show it. `scanRate` > 0.
double EffectiveRatePpm(double effectiveRate, double scanRate);

// `time` as ISO 8601 UTC to the second, e.g. "2026-12-16T05:10:38Z".
std::string IsoUtc(std::chrono::system_clock::time_point time);
