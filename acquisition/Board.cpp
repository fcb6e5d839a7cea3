#include "Board.h"

#include <cstring>
#include <new>
#include <string>

#include "NumberFormat.h"

// The designed configuration flags: a 10 V span centred on 0 V (+-10 V).
static_assert(KX_CFG_RANGE_10V == 2 && KX_CFG_RANGE_BIPOLAR == 4);

namespace {

// A set-up that failed after opening the adapter but before reserving the input leaves
// State at StateNothingReserved, from which CloseBoard releases nothing. A driver that
// refuses a second open of an open adapter would then fail every later Run, so what this
// set-up opened is closed here.
int32_t CloseWhatInitOpened(const KxDriverApi& api, TAinContext* ctx) {
  int32_t ignored = 0;  // keeps the failing call's code in LastError
  api.KxAdapterClose(ctx->hAdapter, &ignored);
  api.KxDriverClose(ctx->hDriver, &ignored);
  return 0;
}

}  // namespace

int32_t InitBoard(const KxDriverApi& api, TAinContext* ctx, VoltsBufferPtr& voltsBuffer,
                  const LogSink& log) {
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
    return CloseWhatInitOpened(api, ctx);
  }
  uint32_t rate = 0;
  std::memcpy(&rate, adapterInfo + KX_ADAPTER_INFO_RATE_OFFSET, sizeof rate);
  ctx->AdapterRate = static_cast<double>(rate);

  if (api.KxReserveInput(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, 1) == 0) {
    return CloseWhatInitOpened(api, ctx);
  }
  ctx->State = TAinContext::StateInputReserved;
  if (api.KxInitInput(ctx->hAdapter, &ctx->LastError) == 0) return 0;

  const size_t values = static_cast<size_t>(ctx->ChannelCount) * static_cast<size_t>(ctx->ScansPerFrame);
  voltsBuffer.reset(new (std::nothrow) double[values]);
  if (!voltsBuffer) return 0;  // no buffer, no frame loop: BoardReady stays false

  log("Initialized " + IntToStr(ctx->AdapterCount) + " board(s)");
  ctx->BoardReady = true;
  return 1;
}

void CloseBoard(const KxDriverApi& api, TAinContext* ctx, VoltsBufferPtr& voltsBuffer) {
  ctx->BoardReady = false;
  if (ctx->State == TAinContext::StateRunning) {
    api.KxStopInput(ctx->hAdapter, &ctx->LastError);
    ctx->State = TAinContext::StateConfigured;
  }
  if (ctx->State == TAinContext::StateConfigured) {
    api.KxEventClose(ctx->hAdapter, &ctx->hDriverEvent);
    api.KxDisarmEvents(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, KX_EVENT_ALL);
    api.KxResetInput(ctx->hAdapter, &ctx->LastError);
    api.KxBufferFree(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, ctx->RawBuffer);
    ctx->State = TAinContext::StateInputReserved;
  }
  if (ctx->hAdapter != 0 && ctx->State == TAinContext::StateInputReserved) {
    api.KxReserveInput(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, 0);
    api.KxAdapterClose(ctx->hAdapter, &ctx->LastError);
    api.KxDriverClose(ctx->hDriver, &ctx->LastError);
  }
  ctx->State = TAinContext::StateNothingReserved;
  voltsBuffer.reset();
}
