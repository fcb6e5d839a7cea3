#include "TKestrixThread.h"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "NumberFormat.h"
#include "TickCount.h"

namespace {
// The event bits the input is configured and first armed with: a ready frame, the
// informational bit, and the three that end a run.
constexpr uint32_t kEndingBits = KX_EVENT_OVERRUN | KX_EVENT_HALTED | KX_EVENT_FAULT;
constexpr uint32_t kEventMask = KX_EVENT_FRAME_READY | KX_EVENT_AUX | kEndingBits;
static_assert(kEventMask == 0x34120);
// The configuration word without the context's flags: clocked, continuous, single-ended.
constexpr uint32_t kConfigBase = KX_CFG_CLOCKED_CONTINUOUS | KX_CFG_SINGLE_ENDED;
static_assert(kConfigBase == 0x658u);
constexpr double kBaseClock = 33000000.0;

// The end-reason lines. A driver call is named with the code it failed with: its LastError,
// or for the calls that have none (KxEventOpen, KxConvertToVolts) the result itself.
// The outcome: the call prepared the run, or came in its frame loop.
constexpr const char* kNotStarted = "Acquisition not started: ";
constexpr const char* kEnded = "Acquisition ended: ";
std::string CallFailed(const char* outcome, const char* function, int32_t code) {
  return std::string(outcome) + function + " failed with " + IntToStr(code);
}
// One line for a wake-up that reports several ending bits: overrun first, as the one that
// says frames were lost.
std::string EndedByEvents(uint32_t events) {
  if ((events & KX_EVENT_OVERRUN) != 0) return "Acquisition ended: board overrun, frames were lost";
  if ((events & KX_EVENT_HALTED) != 0) return "Acquisition ended: board halted";
  return "Acquisition ended: board fault";
}
}  // namespace

bool ClockDivider(double rate, int32_t& divider) {
  if (!(rate > 0.0)) return false;
  const double quotient = std::trunc(kBaseClock / rate);
  if (quotient < 1.0 || quotient - 1.0 > std::numeric_limits<int32_t>::max()) return false;
  divider = static_cast<int32_t>(quotient) - 1;
  return true;
}

TKestrixThread::TKestrixThread(Wiring wiring) : w_(std::move(wiring)) {
  if (!w_.TickCount) w_.TickCount = &GetTickCount;
}

void TKestrixThread::ShowStatus() {
  if (!Status.empty() && w_.Log) w_.Log(Status);
  Status.clear();
}

void TKestrixThread::Execute() {
  for (;;) {
    if (Terminated()) return;
    w_.AcquireEvent->Wait();
    if (Terminated()) return;  // the wake-up that ends the program

    bool frameLoopRan = false;
    std::string endReason;
    if (AinContext.AdapterCount != 0) {
      // Only a board that InitBoard fully prepared has a buffer to convert into.
      if (AinContext.BoardReady && *w_.VoltsBuffer) {
        frameLoopRan = true;
        endReason = RunAcquisition(&AinContext, w_.VoltsBuffer->get());
      }
    } else {
      while (w_.Running->load() != 0 && !Terminated()) {
        std::this_thread::sleep_for(w_.SimulationPause);
        Synchronize(w_.PlotSimulated);
      }
    }
    // Why the run ended comes first, then what the run leaves behind, then the designed line.
    if (!endReason.empty()) {
      Status = endReason;
      Synchronize([this] { ShowStatus(); });
    }
    if (w_.RunEnding) {
      for (const std::string& line : w_.RunEnding(frameLoopRan, endReason, AinContext)) {
        Status = line;
        Synchronize([this] { ShowStatus(); });
      }
    }
    Status = "Acquisition stopped";
    Synchronize([this] { ShowStatus(); });
    if (w_.RunEnded) Synchronize([this, frameLoopRan] { w_.RunEnded(frameLoopRan); });
  }
}

bool TKestrixThread::WaitDriverEvent(KxEventHandle handle) {
  const auto timeout = static_cast<int>(w_.DriverWait.count());
  pollfd pfd{handle, POLLIN, 0};
  const int n = poll(&pfd, 1, timeout);
  if (n > 0 && (pfd.revents & POLLIN) != 0) return true;
  if (n != 0 && !(n < 0 && errno == EINTR)) {
    // A wait that fails at once must not spin: it costs its full time, like a time-out.
    std::this_thread::sleep_for(w_.DriverWait);
  }
  return false;
}

std::string TKestrixThread::RunAcquisition(TAinContext* ctx, double* VoltsBuffer) {
  const KxDriverApi& api = *w_.Api;
  ctx->hDriverEvent = KX_NO_EVENT;
  const uint32_t ConfigWord = ctx->CfgFlagsB | kConfigBase | ctx->CfgFlagsC | ctx->CfgFlagsA | ctx->CfgFlagsD;
  // A rate that gives no divider never starts the acquisition (and allocates nothing).
  int32_t ScanDivider = 0;
  int32_t AdapterDivider = 0;
  if (!ClockDivider(ctx->ScanRate, ScanDivider) || !ClockDivider(ctx->AdapterRate, AdapterDivider)) {
    return "";
  }
  if (api.KxBufferAlloc(ctx->hAdapter, &ctx->LastError, &ctx->RawBuffer, ctx->FrameCount,
                        ctx->ScansPerFrame, ctx->ChannelCount, 1, 1) == 0) {
    return CallFailed(kNotStarted, "KxBufferAlloc", ctx->LastError);
  }
  if (api.KxConfigureInput(ctx->hAdapter, &ctx->LastError, ConfigWord, 0, 0, AdapterDivider,
                           ScanDivider, kEventMask, ctx->ChannelCount, ctx->ChannelList) == 0) {
    return CallFailed(kNotStarted, "KxConfigureInput", ctx->LastError);
  }
  ctx->State = TAinContext::StateConfigured;
  if (api.KxEventOpen(ctx->hAdapter, &ctx->hDriverEvent) == 0) {
    return CallFailed(kNotStarted, "KxEventOpen", 0);
  }
  if (api.KxArmEvents(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, kEventMask) == 0) {
    return CallFailed(kNotStarted, "KxArmEvents", ctx->LastError);
  }
  if (api.KxStartInput(ctx->hAdapter, &ctx->LastError) == 0) {
    return CallFailed(kNotStarted, "KxStartInput", ctx->LastError);
  }
  ctx->State = TAinContext::StateRunning;
  if (w_.AcquisitionStarted) w_.AcquisitionStarted(*ctx);
  uint32_t tickMark = w_.TickCount();
  int32_t FrameNumber = 0;

  while (ctx->StopRequested.load() == 0) {
    if (!WaitDriverEvent(ctx->hDriverEvent)) continue;
    uint32_t Events = 0;
    if (api.KxGetEvents(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, &Events) == 0) {
      return CallFailed(kEnded, "KxGetEvents", ctx->LastError);
    }
    if ((Events & kEndingBits) != 0) return EndedByEvents(Events);
    if ((Events & KX_EVENT_FRAME_READY) == 0) continue;
    uint32_t frameInfo = 0;
    int32_t ScanCount = 0;
    if (api.KxGetFrame(ctx->hAdapter, &ctx->LastError, ctx->ScansPerFrame, &frameInfo, &ScanCount) == 0) {
      return CallFailed(kEnded, "KxGetFrame", ctx->LastError);
    }
    // The driver promises at most ScansPerFrame scans; never convert past the buffer's end.
    if (ScanCount > ctx->ScansPerFrame) {
      return "Acquisition ended: frame of " + IntToStr(ScanCount) + " scans exceeds " +
             IntToStr(ctx->ScansPerFrame);
    }
    if (ScanCount < 0) return "Acquisition ended: frame of " + IntToStr(ScanCount) + " scans is negative";
    if (const uint32_t converted = api.KxConvertToVolts(ctx->hAdapter, ConfigWord, ctx->RawBuffer, VoltsBuffer,
                                                       ScanCount * ctx->ChannelCount);
        converted == 0) {
      return CallFailed(kEnded, "KxConvertToVolts", static_cast<int32_t>(converted));
    }
    if (api.KxArmEvents(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, Events) == 0) {
      return CallFailed(kEnded, "KxArmEvents", ctx->LastError);
    }
    ++FrameNumber;
    if (w_.FrameConverted) w_.FrameConverted(VoltsBuffer, ScanCount, *ctx);
    if (FrameNumber % 30 == 0) {
      const uint32_t tick = w_.TickCount();
      const long double interval = static_cast<long double>(TickDifference(tickMark, tick)) * (1.0L / 30);
      Status = "Update Interval: " + FloatToStr(interval) + "ms";
      Synchronize([this] { ShowStatus(); });
      tickMark = tick;
    }
    Synchronize([this, ctx, VoltsBuffer] {
      if (w_.PlotFrame) w_.PlotFrame(VoltsBuffer, *ctx);
    });
  }
  return "";  // ended by Stop (or by the window closing, which stops the same way)
}
