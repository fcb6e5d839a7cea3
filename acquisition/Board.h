// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "KxDriverApi.h"
#include "TAinContext.h"

// Appends one line to the program's log.
using LogSink = std::function<void(std::string_view line)>;

// How the log names a driver call that failed: "<outcome><function> failed with <code>", the
// code being the call's LastError, or its result for the calls that have none.
std::string CallFailed(std::string_view outcome, std::string_view function, int32_t code);
inline constexpr const char* kNotStarted = "Acquisition not started: ";  // preparing a run
inline constexpr const char* kEnded = "Acquisition ended: ";             // in the frame loop
inline constexpr const char* kBoardRelease = "Board release: ";          // releasing the board

// The run's buffer of converted samples: ChannelCount x ScansPerFrame volts, scan after scan.
// Null while no board is prepared.
using VoltsBufferPtr = std::unique_ptr<double[]>;

// A source of its own shape (a replayed file): its channels (inputs 0 to Channels - 1), frame
// size and rate in place of the board's 8 channels of 1024 scans at 34375 scans/s.
struct SourceShape {
  int32_t Channels = 8;
  int32_t ScansPerFrame = 1024;
  double ScanRate = 34375.0;
};

// Opens the driver and adapter 0, reserves and prepares the analog input (in `shape` when one
// is given, else the board's own) and allocates `voltsBuffer`. Returns 1 when the board is
// ready for the frame loop, 0 on any failure; a failing call after the adapter was opened is
// logged by name and code (kNotStarted). Main thread only; never while a frame loop runs on
// `ctx`.
int32_t InitBoard(const KxDriverApi& api, TAinContext* ctx, VoltsBufferPtr& voltsBuffer,
                  const LogSink& log, const SourceShape* shape = nullptr);

// Releases whatever ctx->State says has been set up, then frees `voltsBuffer`. Every step runs
// whatever the ones before it gave; each call that fails is logged by name and code
// (kBoardRelease), so a board left open explains the next Run's failure. Main thread only;
// never while a frame loop runs on `ctx`.
void CloseBoard(const KxDriverApi& api, TAinContext* ctx, VoltsBufferPtr& voltsBuffer,
                const LogSink& log = LogSink());
