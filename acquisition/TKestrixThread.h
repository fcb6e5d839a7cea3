// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "AutoResetEvent.h"
#include "Board.h"
#include "FrameTaps.h"
#include "KxDriverApi.h"
#include "LatestSlot.h"
#include "TAinContext.h"
#include "TThread.h"

// The acquisition worker. It sleeps on the wake-up event; each wake-up runs either the frame
// loop on a prepared board or, with no adapter, the simulated display, then logs why a frame
// loop ended when it was not by Stop (see RunAcquisition), what the run left behind,
// "Acquisition stopped", and sleeps again.
//
// Threads: constructed, started and destroyed on the main thread, by the session that wires
// it. Execute, RunAcquisition and Status belong to the worker; everything the worker hands
// over runs on the main thread (ShowStatus and the Wiring callbacks marked "main thread").
// The frame loop never waits for that thread: it queues its log lines and leaves each frame
// for the charts in a latest-frame slot, so a view that cannot draw for a while skips frames
// instead of holding up the board. The simulation and the end-of-run lines use Synchronize.
// What a frame loop has done so far.
struct FrameLoopCounters {
  uint64_t Frames = 0;                // frames taken from the board
  uint64_t ChartsSkipped = 0;         // of those, frames the charts never drew
  double LastUpdateIntervalMs = 0.0;  // the last "Update Interval" measure; 0 before the first
};

class TKestrixThread : public TThread {
 public:
  struct Wiring {
    const KxDriverApi* Api = nullptr;
    AutoResetEvent* AcquireEvent = nullptr;
    const std::atomic<int32_t>* Running = nullptr;  // written by the main thread
    // The session's buffer; read by the worker after each wake-up.
    const VoltsBufferPtr* VoltsBuffer = nullptr;
    LogSink Log;                                                 // main thread
    // The first channel of `scans` scans of the newest frame; frames that came while the
    // charts were busy are skipped. None: no chart, and the frame loop offers none.
    std::function<void(const double* firstChannel, int32_t scans)> PlotFrame;  // main thread
    std::function<void()> PlotSimulated;                         // main thread
    // After each wake-up's "Acquisition stopped": whether that wake-up ran a frame loop, and the
    // line that said why it ended ("" when by Stop or when none ran).
    std::function<void(bool frameLoopRan, const std::string& endReason)> RunEnded;  // main thread
    // Where each converted frame goes besides the charts (the recorder, the stream): begun when
    // the board starts (a tap that cannot begin ends the run as not started), offered each frame
    // before it is drawn, ended before "Acquisition stopped" with their lines. Worker thread.
    FrameTaps* Taps = nullptr;
    // The acquisition has started and every tap has begun. Worker thread.
    std::function<void()> AcquisitionStarted;
    std::function<uint32_t()> TickCount;                         // default: GetTickCount
    // The line for a run that the driver ended by itself (its ending event bits), when the
    // source has words of its own for it (a replay's end); "" for the board's. Worker thread.
    std::function<std::string(uint32_t events)> EndedBy;
    // The whole number in its source of the frame KxGetFrame just gave as `frameInfo` (its low
    // 32 bits), for a source whose frames pass 2^32 (a long replayed file's); unset: frameInfo.
    // Worker thread.
    std::function<uint64_t(uint32_t frameInfo)> SourceFrame;
    std::chrono::milliseconds DriverWait{1000};
    std::chrono::milliseconds SimulationPause{30};
  };

  explicit TKestrixThread(Wiring wiring);

  // The current (or last) frame loop's counts. Any thread.
  FrameLoopCounters Counters() const;
  // The source paused and plays again: the next "Update Interval" measures 30 frames from the
  // next frame on, so that the pause is not counted as frame time. Any thread.
  void RestartUpdateInterval() { restartInterval_.store(true); }

  TAinContext AinContext;
  std::string Status;  // worker thread; read by ShowStatus under Synchronize

  // Main thread: appends Status to the log when it is not empty, then empties it.
  void ShowStatus();

  // Worker thread: the board's acquisition run on `ctx`, converting into `VoltsBuffer`.
  // Returns the log line that says why the run ended ("Acquisition ended: ..." or
  // "Acquisition not started: ..."), or "" when it ended by Stop.
  std::string RunAcquisition(TAinContext* ctx, double* VoltsBuffer);

 protected:
  void Execute() override;

 private:
  // The first channel of one frame, as the charts take it.
  struct ChartFrame {
    std::vector<double> FirstChannel;
    int32_t Scans = 0;
  };

  // Waits for the driver's event at most DriverWait; true when it was signalled.
  bool WaitDriverEvent(KxEventHandle handle);
  // Worker thread: logs `line` through Status and ShowStatus, waiting until it is shown.
  void Report(std::string line);
  // Worker thread: leaves the frame for the charts and makes sure a draw is queued.
  void OfferToCharts(const double* volts, const TAinContext& ctx);
  // Main thread: draws the newest frame in the slot, if any.
  void DrawNewestFrame();

  Wiring w_;
  LatestSlot<ChartFrame> chartSlot_;
  std::atomic<bool> drawQueued_{false};  // a DrawNewestFrame is queued and has not begun
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> chartsSkipped_{0};
  std::atomic<double> lastIntervalMs_{0.0};
  std::atomic<bool> restartInterval_{false};  // see RestartUpdateInterval
};

// The line for a run whose charts skipped frames; "" when they skipped none.
std::string ChartsSkippedLine(uint64_t skipped, uint64_t frames);

// 33 MHz / rate, truncated toward zero, minus 1. False when the rate gives no usable divider
// (zero, negative, not a number, faster than the base clock, or too slow for 32 bits).
bool ClockDivider(double rate, int32_t& divider);
