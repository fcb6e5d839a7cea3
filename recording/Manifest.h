// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FileLayout.h"
#include "RunShape.h"

// What a recording's manifest is called: "take.wav" -> "take.wav.manifest.json".
inline constexpr const char* kManifestSuffix = ".manifest.json";

// Frames of a run that did not reach its file, by cause: "queue full" (the writer fell
// behind), "write failed" (after a write or header update failed: the reason is the
// manifest's failure), "no file" (it could not be created).
struct LostFrames {
  uint64_t First = 0;  // the first frame's number in the run, from 0
  uint64_t Count = 0;
  std::string Cause;
};

// Everything a manifest says: enough to tell later whether the file holds every frame of its
// run as written.
struct Manifest {
  std::string State;  // "recording" while the run goes on, then "complete" or "failed"
  std::string File;   // the recording's file name, without its folder
  std::string Format;  // "wav" or "csv"
  RunShape Shape;
  std::string Ended;   // ISO 8601 UTC; empty while recording
  uint64_t FramesTaken = 0;    // frames the board gave the run
  uint64_t FramesWritten = 0;  // whole frames in the file
  std::vector<LostFrames> Lost;
  std::string EndReason;  // the line that says why the run ended; "Stop" by Stop
  std::string Failure;    // the recording's first failure; empty when none
  uint64_t Bytes = 0;     // the file's size
  std::string EventsFile;  // its name, empty when none is written
  uint64_t Events = 0;
  std::optional<double> EffectiveRate;  // scans per second by the host's clock over the run
  std::string Sha256;  // of the sample data as written (FrameSink::DataSha256)
  // Written at the run's end; absent from manifests of older versions, whose files are then
  // checked without them. Scans in the file: a replay's last frame may be short.
  std::optional<uint64_t> ScansWritten;
  std::string SampleFormat;  // a WAV's samples, as WavLayout.h names them ("32-bit float")
  FileLayout Layout;         // the bytes around the samples
};

// The manifest as JSON, its fields in a fixed order, one per line.
std::string ManifestJson(const Manifest& manifest);
// Reads a manifest back; false with why in `error` when `text` is not one, or a number in it is
// not a whole number where one is meant or out of its range (nothing is rounded or wrapped).
bool ParseManifest(const std::string& text, Manifest& manifest, std::string& error);
