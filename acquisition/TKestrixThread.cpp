// SPDX-License-Identifier: GPL-3.0-or-later
#include "TKestrixThread.h"

#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <algorithm>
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

// The end-reason lines. A driver call is named with the code it failed with (CallFailed): its
// LastError, or for the calls that have none (KxEventOpen, KxConvertToVolts) the result itself.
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

std::string ChartsSkippedLine(uint64_t skipped, uint64_t frames) {
  if (skipped == 0) return "";
  return "Charts skipped " + std::to_string(skipped) + " of " + std::to_string(frames) +
         " frames while the window was busy";
}

TKestrixThread::TKestrixThread(Wiring wiring) : w_(std::move(wiring)) {
  if (!w_.TickCount) w_.TickCount = &GetTickCount;
}

FrameLoopCounters TKestrixThread::Counters() const {
  return {frames_.load(), chartsSkipped_.load(), lastIntervalMs_.load()};
}

void TKestrixThread::ShowStatus() {
  if (!Status.empty() && w_.Log) w_.Log(Status);
  Status.clear();
}

void TKestrixThread::Report(std::string line) {
  Status = std::move(line);
  Synchronize([this] { ShowStatus(); });
}

void TKestrixThread::Execute() {
  pthread_setname_np(pthread_self(), "kx-frames");  // so top -H and /proc tell it from the window's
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
    // Why the run ended comes first, then what the run leaves behind, then "Acquisition
    // stopped", which tells a watcher of the log that nothing more of the run will come.
    // Synchronize runs the frames and lines still queued first, so the counts below are final.
    if (!endReason.empty()) Report(endReason);
    if (w_.Taps) {
      const bool simulation = !frameLoopRan && AinContext.AdapterCount == 0;
      for (std::string& line : simulation ? w_.Taps->SimulationRan() : w_.Taps->EndRun(endReason)) {
        Report(std::move(line));
      }
    }
    if (frameLoopRan) {
      if (std::string line = ChartsSkippedLine(chartsSkipped_.load(), frames_.load()); !line.empty()) {
        Report(std::move(line));
      }
    }
    Report("Acquisition stopped");
    if (w_.RunEnded) Synchronize([this, frameLoopRan, &endReason] { w_.RunEnded(frameLoopRan, endReason); });
  }
}

void TKestrixThread::OfferToCharts(const double* volts, const TAinContext& ctx) {
  // With nothing to draw (no window) a frame costs no copy, no queued call and no wake-up of
  // the main thread, and no frame counts as skipped.
  if (!w_.PlotFrame) return;
  // The charts draw ScansPerFrame scans of the first channel, whatever the frame held.
  ChartFrame& frame = chartSlot_.Back();
  const auto scans = static_cast<size_t>(ctx.ScansPerFrame);
  const auto stride = static_cast<size_t>(ctx.ChannelCount);
  for (size_t scan = 0; scan < scans; ++scan) frame.FirstChannel[scan] = volts[scan * stride];
  frame.Scans = ctx.ScansPerFrame;
  if (chartSlot_.Publish()) chartsSkipped_.fetch_add(1, std::memory_order_relaxed);
  if (!drawQueued_.exchange(true)) Queue([this] { DrawNewestFrame(); });
}

void TKestrixThread::DrawNewestFrame() {
  drawQueued_.store(false);  // a frame published from now on queues a draw of its own
  const ChartFrame* frame = chartSlot_.TakeNewest();
  if (frame != nullptr && w_.PlotFrame) w_.PlotFrame(frame->FirstChannel.data(), frame->Scans);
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
  // No draw is queued between runs (the last run's end lines were synchronized after it), so
  // the slot's buffers are the worker's to size here, once per run, not per frame.
  for (ChartFrame& frame : chartSlot_.Buffers()) frame.FirstChannel.resize(static_cast<size_t>(std::max(ctx->ScansPerFrame, 0)));
  frames_.store(0);
  chartsSkipped_.store(0);
  lastIntervalMs_.store(0.0);
  if (w_.Taps) {
    // What takes the frames could not begin: the run does not start, and says why.
    try {
      w_.Taps->BeginRun(*ctx);
    } catch (const std::exception& e) {
      return kNotStarted + std::string(e.what());
    }
  }
  if (w_.AcquisitionStarted) w_.AcquisitionStarted();
  uint32_t tickMark = w_.TickCount();
  int32_t FrameNumber = 0;
  int32_t framesSinceMark = 0;  // FrameNumber % 30, but for a restarted measure
  restartInterval_.store(false);

  while (ctx->StopRequested.load() == 0) {
    if (!WaitDriverEvent(ctx->hDriverEvent)) continue;
    uint32_t Events = 0;
    if (api.KxGetEvents(ctx->hAdapter, &ctx->LastError, KX_SECTION_AIN, &Events) == 0) {
      return CallFailed(kEnded, "KxGetEvents", ctx->LastError);
    }
    if ((Events & kEndingBits) != 0) {
      if (w_.EndedBy)
        if (std::string line = w_.EndedBy(Events); !line.empty()) return line;
      return EndedByEvents(Events);
    }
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
    frames_.store(static_cast<uint64_t>(FrameNumber), std::memory_order_relaxed);
    if (w_.Taps) w_.Taps->Offer(VoltsBuffer, ScanCount, w_.SourceFrame ? w_.SourceFrame(frameInfo) : frameInfo);
    if (restartInterval_.exchange(false)) {
      tickMark = w_.TickCount();
      framesSinceMark = 0;
    } else if (++framesSinceMark == 30) {
      framesSinceMark = 0;
      const uint32_t tick = w_.TickCount();
      const long double interval = static_cast<long double>(TickDifference(tickMark, tick)) * (1.0L / 30);
      lastIntervalMs_.store(static_cast<double>(interval), std::memory_order_relaxed);
      // Queued, not synchronized: in order with the other lines, and while the window keeps up,
      // before this frame's draw.
      Queue([this, line = "Update Interval: " + FloatToStr(interval) + "ms"] {
        if (w_.Log) w_.Log(line);
      });
      tickMark = tick;
    }
    OfferToCharts(VoltsBuffer, *ctx);
  }
  return "";  // ended by Stop (or by the program closing, which stops the same way)
}
