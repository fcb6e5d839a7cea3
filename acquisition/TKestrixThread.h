#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "AutoResetEvent.h"
#include "Board.h"
#include "KxDriverApi.h"
#include "TAinContext.h"
#include "TThread.h"

// The acquisition worker. It sleeps on the wake-up event; each wake-up runs either the frame
// loop on a prepared board or, with no adapter, the simulated display, then logs why a frame
// loop ended when it was not by Stop (see RunAcquisition), "Acquisition stopped", and sleeps
// again.
//
// Threads: constructed, started and destroyed on the GUI thread. Execute, RunAcquisition and
// Status belong to the worker; everything the worker shows goes through Synchronize and so
// runs on the GUI thread (ShowStatus and the Wiring callbacks marked "GUI thread").
class TKestrixThread : public TThread {
 public:
  struct Wiring {
    const KxDriverApi* Api = nullptr;
    AutoResetEvent* AcquireEvent = nullptr;
    const std::atomic<int32_t>* Running = nullptr;  // written by the GUI thread
    // The window's buffer; read by the worker after each wake-up.
    const VoltsBufferPtr* VoltsBuffer = nullptr;
    LogSink Log;                                                 // GUI thread
    std::function<void(const double* volts, const TAinContext& ctx)> PlotFrame;  // GUI thread
    std::function<void()> PlotSimulated;                         // GUI thread
    // After each wake-up's "Acquisition stopped": whether that wake-up ran a frame loop.
    std::function<void(bool frameLoopRan)> RunEnded;             // GUI thread
    // Recording's and streaming's hooks, all on the worker thread: the acquisition has started;
    // a frame of `scans` scans has been converted (called before it is drawn, must not wait);
    // the run is over (`endReason` as RunAcquisition returned it), with the lines to log
    // before "Acquisition stopped".
    std::function<void(const TAinContext& ctx)> AcquisitionStarted;
    std::function<void(const double* volts, int32_t scans, const TAinContext& ctx)> FrameConverted;
    std::function<std::vector<std::string>(bool frameLoopRan, const std::string& endReason,
                                           const TAinContext& ctx)>
        RunEnding;
    std::function<uint32_t()> TickCount;                         // default: GetTickCount
    std::chrono::milliseconds DriverWait{1000};
    std::chrono::milliseconds SimulationPause{30};
  };

  explicit TKestrixThread(Wiring wiring);

  TAinContext AinContext;
  std::string Status;  // worker thread; read by ShowStatus under Synchronize

  // GUI thread: appends Status to the log when it is not empty, then empties it.
  void ShowStatus();

  // Worker thread: the board's acquisition run on `ctx`, converting into `VoltsBuffer`.
  // Returns the log line that says why the run ended ("Acquisition ended: ..." or
  // "Acquisition not started: ..."), or "" when it ended by Stop.
  std::string RunAcquisition(TAinContext* ctx, double* VoltsBuffer);

 protected:
  void Execute() override;

 private:
  // Waits for the driver's event at most DriverWait; true when it was signalled.
  bool WaitDriverEvent(KxEventHandle handle);

  Wiring w_;
};

// 33 MHz / rate, truncated toward zero, minus 1. False when the rate gives no usable divider
// (zero, negative, not a number, faster than the base clock, or too slow for 32 bits).
bool ClockDivider(double rate, int32_t& divider);
