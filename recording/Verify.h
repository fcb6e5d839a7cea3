// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <string>

// What --verify says of one recording: whether it holds what its manifest says, and the line
// that tells it, e.g. "take.wav: complete, 8123 frames, none lost, checksum matches".
struct Verdict {
  bool Ok = false;
  std::string Line;
};

// Reads `path` (WAV, RF64 or CSV written by this program) and `path.manifest.json`, counts the
// whole frames and computes the samples' SHA-256 again. No display, no board.
Verdict VerifyRecording(const std::string& path);
