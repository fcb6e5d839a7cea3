// SPDX-License-Identifier: GPL-3.0-or-later
#include "Board.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "NumberFormat.h"

// The configuration flags select a 10 V span centred on 0 V: the "+-10 V" that every recorded
// file and stream message names (RunShapeOf).
static_assert(KX_CFG_RANGE_10V == 2 && KX_CFG_RANGE_BIPOLAR == 4);

std::string CallFailed(std::string_view outcome, std::string_view function, int32_t code) {
  std::string line(outcome);
  line += function;
  line += " failed with ";
  line += IntToStr(code);
  return line;
}

namespace {

// A set-up that failed after opening the adapter but before reserving the input leaves
// State at StateNothingReserved, from which CloseBoard releases nothing. A driver that
// refuses a second open of an open adapter would then fail every later Run, so what this
// set-up opened is closed here.
int32_t CloseWhatInitOpened(const KxDriverApi& api, TAinContext* ctx, const LogSink& log) {
  int32_t code = 0;  // keeps the failing call's code in LastError
  if (api.KxAdapterClose(ctx->hAdapter, &code) == 0) log(CallFailed(kBoardRelease, "KxAdapterClose", code));
  if (api.KxDriverClose(ctx->hDriver, &code) == 0) log(CallFailed(kBoardRelease, "KxDriverClose", code));
  return 0;
}

// A set-up call that failed: named with its code, then what it opened is closed.
int32_t SetUpFailed(const KxDriverApi& api, TAinContext* ctx, const LogSink& log, const char* function) {
  log(CallFailed(kNotStarted, function, ctx->LastError));
  return CloseWhatInitOpened(api, ctx, log);
}


}  // namespace

int32_t InitBoard(const KxDriverApi& api, TAinContext* ctx, VoltsBufferPtr& voltsBuffer,
                  const LogSink& log, const SourceShape* shape) {
  ctx->BoardReady = false;
  ctx->AdapterIndex = 0;
  ctx->hAdapter = 0;
  ctx->hDriver = 0;
  ctx->StopRequested.store(0);
  ctx->ChannelCount = 8;
  ctx->FrameCount = 4;
  for (int32_t i = 0; i < ctx->ChannelCount; ++i) ctx->ChannelList[i] = static_cast<uint32_t>(i);
  ctx->RawBuffer = nullptr;
  ctx->ScansPerFrame = 1024;
  ctx->ScanRate = 34375.0;
  ctx->CfgFlagsA = KX_CFG_RANGE_10V;
  ctx->CfgFlagsB = KX_CFG_RANGE_BIPOLAR;
  ctx->CfgFlagsC = 0;
  ctx->State = TAinContext::StateNothingReserved;
  ctx->CfgFlagsD = 0;
  if (shape != nullptr) {
    ctx->ChannelCount = std::clamp(shape->Channels, 1, TAinContext::MaxChannels);
    for (int32_t i = 0; i < ctx->ChannelCount; ++i) ctx->ChannelList[i] = static_cast<uint32_t>(i);
    ctx->ScansPerFrame = shape->ScansPerFrame;
    ctx->ScanRate = shape->ScanRate;
  }

  if (api.KxDriverOpen(&ctx->hDriver, &ctx->LastError, &ctx->AdapterCount) == 0) {
    log("No adapters found");
    return 0;
  }
  if (api.KxAdapterOpen(ctx->AdapterIndex, &ctx->LastError, &ctx->hAdapter) == 0) {
    log("KxAdapterOpen failed with " + IntToStr(ctx->LastError));
    return 0;
  }
  alignas(8) unsigned char adapterInfo[KX_ADAPTER_INFO_SIZE] = {};
  if (api.KxGetAdapterInfo(ctx->AdapterIndex, &ctx->LastError, adapterInfo) == 0) {
    return SetUpFailed(api, ctx, log, "KxGetAdapterInfo");
  }
  uint32_t rate = 0;
  std::memcpy(&rate, adapterInfo + KX_ADAPTER_INFO_RATE_OFFSET, sizeof rate);
  ctx->AdapterRate = static_cast<double>(rate);

  if (api.KxReserveInput(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, 1) == 0) {
    return SetUpFailed(api, ctx, log, "KxReserveInput");
  }
  ctx->State = TAinContext::StateInputReserved;
  if (api.KxInitInput(ctx->hAdapter, &ctx->LastError) == 0) {
    log(CallFailed(kNotStarted, "KxInitInput", ctx->LastError));
    return 0;  // the input stays reserved: Stop's release frees it
  }

  const size_t values = static_cast<size_t>(ctx->ChannelCount) * static_cast<size_t>(ctx->ScansPerFrame);
  voltsBuffer.reset(new (std::nothrow) double[values]);
  if (!voltsBuffer) return 0;  // no buffer, no frame loop: BoardReady stays false

  log("Initialized " + IntToStr(ctx->AdapterCount) + " board(s)");
  ctx->BoardReady = true;
  return 1;
}

void CloseBoard(const KxDriverApi& api, TAinContext* ctx, VoltsBufferPtr& voltsBuffer,
                const LogSink& log) {
  // One line for a release call that failed; the release goes on regardless. The code is read
  // after the call has written it (null: the call has none, its result stands for it).
  auto check = [&](uint32_t result, const char* function, const int32_t* code) {
    if (result == 0 && log) log(CallFailed(kBoardRelease, function, code != nullptr ? *code : 0));
  };
  ctx->BoardReady = false;
  if (ctx->State == TAinContext::StateRunning) {
    check(api.KxStopInput(ctx->hAdapter, &ctx->LastError), "KxStopInput", &ctx->LastError);
    ctx->State = TAinContext::StateConfigured;
  }
  if (ctx->State == TAinContext::StateConfigured) {
    check(api.KxEventClose(ctx->hAdapter, &ctx->hDriverEvent), "KxEventClose", nullptr);
    check(api.KxDisarmEvents(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, KX_EVENT_ALL),
          "KxDisarmEvents", &ctx->LastError);
    check(api.KxResetInput(ctx->hAdapter, &ctx->LastError), "KxResetInput", &ctx->LastError);
    check(api.KxBufferFree(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, ctx->RawBuffer),
          "KxBufferFree", &ctx->LastError);
    ctx->State = TAinContext::StateInputReserved;
  }
  if (ctx->hAdapter != 0 && ctx->State == TAinContext::StateInputReserved) {
    check(api.KxReserveInput(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, 0), "KxReserveInput",
          &ctx->LastError);
    check(api.KxAdapterClose(ctx->hAdapter, &ctx->LastError), "KxAdapterClose", &ctx->LastError);
    check(api.KxDriverClose(ctx->hDriver, &ctx->LastError), "KxDriverClose", &ctx->LastError);
  }
  ctx->State = TAinContext::StateNothingReserved;
  voltsBuffer.reset();
}
