#include "Board.h"

#include <cstring>
#include <new>
#include <string>

#include "NumberFormat.h"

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
  ctx->CfgFlagsA = 2;
  ctx->CfgFlagsB = 4;
  ctx->CfgFlagsC = 0;
  ctx->State = 0;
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
  if (api.KxGetAdapterInfo(ctx->AdapterIndex, &ctx->LastError, adapterInfo) == 0) return 0;
  uint32_t rate = 0;
  std::memcpy(&rate, adapterInfo + KX_ADAPTER_INFO_RATE_OFFSET, sizeof rate);
  ctx->AdapterRate = static_cast<double>(rate);

  if (api.KxReserveInput(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, 1) == 0) return 0;
  ctx->State = 1;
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
  if (ctx->State == 3) {
    api.KxStopInput(ctx->hAdapter, &ctx->LastError);
    ctx->State = 2;
  }
  if (ctx->State == 2) {
    api.KxEventClose(ctx->hAdapter, &ctx->hDriverEvent);
    api.KxDisarmEvents(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, KX_EVENT_ALL);
    api.KxResetInput(ctx->hAdapter, &ctx->LastError);
    api.KxBufferFree(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, ctx->RawBuffer);
    ctx->State = 1;
  }
  if (ctx->hAdapter != 0 && ctx->State == 1) {
    api.KxReserveInput(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, 0);
    api.KxAdapterClose(ctx->hAdapter, &ctx->LastError);
    api.KxDriverClose(ctx->hDriver, &ctx->LastError);
  }
  ctx->State = 0;
  voltsBuffer.reset();
}
