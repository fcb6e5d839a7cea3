// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One demo adapter: its analog input's state, raw buffer and ring, event bits and event
// handle, and the clock thread that fills the ring while the input runs.
//
// Threads: every member function runs with the driver's mutex held (the one the adapter was
// made with), by whichever thread called into the driver. The clock thread takes the same
// mutex for everything it does to the adapter, but sleeps on a lock of its own and signals the
// event handle after letting the mutex go. A thread handed out by StopClock or
// DetachClock must be joined after that mutex is released, and an adapter is destroyed only
// after its clock thread has been joined.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "FaultPlan.h"
#include "InputRange.h"
#include "kestrix32.h"

namespace kxdemo {

// Clock threads started and not yet joined, across all adapters.
extern std::atomic<uint32_t> g_liveClockThreads;

// KXDEMO_FAULT as read when the library loaded.
extern const FaultPlan g_faultPlan;
// An adapter was unplugged: no adapter is present until the library is loaded again.
// Guarded by the driver's mutex.
extern bool g_adapterUnplugged;

// Joins a clock thread handed out by StopClock or DetachClock; call without the mutex held.
void JoinClock(std::thread& clock);

// What a run's frames are made of and when each is due: the demo board's test signals on its
// clock, or a recording played back (the replay library). Used by the run's clock thread only,
// without the driver's mutex.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // When frame `n` of the run (from 0) is due; nullopt while none is (a paused replay): the
  // clock asks again a little later.
  virtual std::optional<std::chrono::steady_clock::time_point> Due(uint64_t n) = 0;
  // Frame `n`'s scans: codes into `codes`, and when HasVolts() also their exact volts into
  // `volts`, scan after scan; `number` is what KxGetFrame reports as its FrameInfo (n; a
  // replay: the frame's number in its file). Returns how many scans it holds (at most the
  // frame's size); 0 when there is no frame `n` (a recording's end): the clock then halts with
  // EndBits() once the frames in the ring have been taken, so a reader loses none of the last.
  // `number` has 64 bits: a long recording's frames pass 2^32; KxGetFrame's FrameInfo holds
  // only its low 32, Taken gets it whole.
  virtual int32_t Fill(uint64_t n, uint16_t* codes, double* volts, uint64_t& number) = 0;
  // The source knows each value's volts exactly (a recording's own numbers, which codes would
  // round): KxConvertToVolts then gives those, and the raw codes are all 0 (`codes` is not read).
  virtual bool HasVolts() const { return false; }
  // The source has no deadline (a replay: a file waits): a frame that finds the ring full waits
  // for room instead of halting the clock on an overrun, and the clock falls behind Due.
  virtual bool WaitsForRoom() const { return false; }
  // What ends the run when Fill finds no frame.
  virtual uint32_t EndBits() const { return KX_EVENT_HALTED; }
  // How long the clock may sleep before it asks Due again (a replay's speed or position may
  // change meanwhile); nothing: until the frame is due.
  virtual std::optional<std::chrono::milliseconds> AskAgainWithin() const { return std::nullopt; }
  // The caller took the frame KxGetFrame reported as `number`. With the driver's mutex held,
  // on the caller's thread.
  virtual void Taken(uint64_t /*number*/) {}
};

// A run's set-up, as the clock starts it.
struct SourceRun {
  std::vector<uint32_t> channels;
  InputSetup setup;
  int32_t scansPerFrame = 0;
  int64_t ticksPerFrame = 0;  // base-clock ticks a frame at the configured dividers
  std::chrono::steady_clock::time_point start;
};

// Each library's own source for a run (the demo board's test signals, the replay library's
// recording); null when it cannot make one (the run does not start: KX_ERR_SYSTEM).
std::unique_ptr<FrameSource> MakeFrameSource(const SourceRun& run);
// Each library's own name for its board, as KxGetAdapterInfo reports it: at most 31 bytes.
const char* ModelName();

class Adapter {
 public:
  Adapter(std::mutex& mutex, uint32_t owner);
  ~Adapter();  // closes the event handle; the clock thread must have been joined
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // The driver handle it was opened under.
  uint32_t Owner() const { return owner_; }
  bool HasBuffer() const { return state_ >= Input::Allocated; }
  bool HasEventHandle() const { return event_ != nullptr; }
  // Unplugged (KXDEMO_FAULT): every call on it fails with KX_ERR_DEVICE_REMOVED.
  bool Removed() const { return removed_; }

  // Each returns KX_OK or a KX_ERR_* code, and changes nothing when it fails.
  int32_t Reserve(uint32_t section, uint32_t reserve);
  int32_t Init();
  int32_t BufferAlloc(void*& rawBuffer, int32_t frameCount, int32_t scansPerFrame,
                      int32_t channelCount, uint32_t section, uint32_t bufferKind);
  int32_t BufferFree(uint32_t section, const void* rawBuffer);
  int32_t Configure(uint32_t configWord, uint32_t reserved1, uint32_t reserved2,
                    int32_t adapterDivider, int32_t scanDivider, uint32_t eventMask,
                    int32_t channelCount, const uint32_t* channelList);
  int32_t EventOpen(KxEventHandle& handle);
  int32_t EventClose(KxEventHandle& handle);
  int32_t Arm(uint32_t section, uint32_t bits);
  int32_t Disarm(uint32_t section, uint32_t mask);
  int32_t GetEvents(uint32_t section, uint32_t& events);
  int32_t Start();
  // On success `clock` is the stopped clock thread, to be joined without the mutex held.
  int32_t StopClock(std::thread& clock);
  int32_t Reset();
  int32_t GetFrame(int32_t maxScans, uint32_t& frameInfo, int32_t& scanCount);
  int32_t Convert(uint32_t configWord, const void* rawBuffer, double* volts,
                  int32_t valueCount) const;

  // Ends a running clock for good (the adapter is being closed): the thread to join, or an
  // empty thread when none runs.
  std::thread DetachClock();

 private:
  // In order: each state has everything the states before it have.
  enum class Input { Free, Reserved, Prepared, Allocated, Configured, Running, Stopped };

  // What the clock thread works from: a copy, so that it needs no adapter state to make a
  // frame, and a stop flag written under both the driver's mutex and the run's own, so
  // either is enough to read it.
  struct ClockRun {
    std::mutex mutex;  // what the clock sleeps on between frames
    std::condition_variable wake;
    bool stop = false;
    bool taken = false;  // the reader took a frame: a frame waiting for room tries again
    int32_t scansPerFrame = 0;
    size_t channelCount = 0;
    size_t voltsValues = 0;  // the size of every buffer of volts, when the source has them
    std::unique_ptr<FrameSource> source;
  };

  static void ClockMain(std::mutex& mutex, std::shared_ptr<ClockRun> run, Adapter* adapter);
  // Clock thread, mutex held: frame `sequence` of `scans` scans is due (`volts` null when the
  // source has none; once pushed, it holds a free buffer of the same size in exchange).
  // Pushed; Full when the ring was full and the source waits for room; else Halted: the clock
  // halts (an overrun, or what KXDEMO_FAULT asks for).
  enum class Push { Pushed, Full, Halted };
  Push PushFrame(const uint16_t* codes, std::vector<double>* volts, int32_t scans, uint64_t sequence, bool waitForRoom);
  // Clock thread, mutex held: what KXDEMO_FAULT asks for in place of a frame.
  void InjectFault(FaultPlan::FrameFault fault);

  bool Configured() const { return state_ >= Input::Configured; }
  void DropBuffer();
  void EmptyRing();
  void ClearEvents();
  // Fires every armed bit whose condition holds (a frame is ready, the clock overran).
  void FireConditions();
  void SignalEventHandle();
  void ResetEventHandle() const;

  std::mutex& mutex_;
  const uint32_t owner_;
  Input state_ = Input::Free;

  // The raw buffer handed to the caller and the ring the clock fills; sized at allocation.
  std::unique_ptr<uint16_t[]> raw_;
  std::unique_ptr<uint16_t[]> ring_;
  std::vector<uint64_t> sequences_;  // each ring slot's frame number, whole (FrameSource::Fill)
  std::vector<int32_t> slotScans_;   // and its scans
  // The exact volts of each ring slot and of the frame handed out, while a run's source has
  // them (rawVolts_ holds rawVoltsCount_ values); empty otherwise. Buffers change hands
  // (a frame's volts are not copied on their way to KxConvertToVolts): the clock's, a ring
  // slot's while it holds a frame, rawVolts_, and the free ones.
  std::vector<std::vector<double>> voltsRing_;
  std::vector<std::vector<double>> freeVolts_;
  std::vector<double> rawVolts_;
  size_t rawVoltsCount_ = 0;
  int32_t frameCount_ = 0;
  int32_t scansPerFrame_ = 0;
  int32_t channelCount_ = 0;
  size_t frameValues_ = 0;
  int32_t head_ = 0;   // oldest ready slot
  int32_t ready_ = 0;  // ready, unread slots from head_ on
  uint32_t held_ = 0;  // ending bits held until the next run: the overrun, KXDEMO_FAULT's
  bool removed_ = false;

  // Configuration (valid while Configured()).
  InputSetup setup_;
  int64_t ticksPerFrame_ = 0;
  uint32_t eventMask_ = 0;
  std::vector<uint32_t> channels_;

  // Events. The event handle's descriptor is shared with a clock thread signalling it outside
  // the mutex: it is closed when neither holds it any longer.
  struct EventFd {
    EventFd() = default;
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    ~EventFd();
    void Signal() const;
    int fd = -1;
  };
  std::shared_ptr<const EventFd> event_;
  bool deferSignal_ = false;                   // the clock is pushing a frame
  std::shared_ptr<const EventFd> dueSignal_;   // what it signals once the mutex is let go
  uint32_t armed_ = 0;
  uint32_t fired_ = 0;  // fired and not yet reported by GetEvents

  std::shared_ptr<ClockRun> run_;
  std::thread clock_;
};

}  // namespace kxdemo
