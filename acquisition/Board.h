#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "KxDriverApi.h"
#include "TAinContext.h"

// Appends one line to the program's log.
using LogSink = std::function<void(std::string_view line)>;

// The window's buffer of converted samples: ChannelCount x ScansPerFrame volts, scan after
// scan. Null while no board is prepared.
using VoltsBufferPtr = std::unique_ptr<double[]>;

// Opens the driver and adapter 0, reserves and prepares the analog input and allocates
// `voltsBuffer`. Returns 1 when the board is ready for the frame loop, 0 on any failure.
// GUI thread only; never while a frame loop runs on `ctx`.
int32_t InitBoard(const KxDriverApi& api, TAinContext* ctx, VoltsBufferPtr& voltsBuffer,
                  const LogSink& log);

// Releases whatever ctx->State says has been set up, then frees `voltsBuffer`. Never fails,
// never logs. GUI thread only; never while a frame loop runs on `ctx`.
void CloseBoard(const KxDriverApi& api, TAinContext* ctx, VoltsBufferPtr& voltsBuffer);
