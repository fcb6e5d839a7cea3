// SPDX-License-Identifier: GPL-3.0-or-later
#include "FakeDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

// Provides a table of plain driver functions that all act on the one live FakeDriver, reached
// through this pointer. Each function passes its name and arguments to Record, which logs them and
// decides between success (1), failure (0) and a throw; output values are filled in only after a
// success, apart from error codes. Events take their own path: Fire queues bits and signals an
// eventfd, and KxGetEvents takes them off the queue. One mutex guards the log, the failure
// settings and the queue, since test and driver calls may run on different threads.
FakeDriver* FakeDriver::current = nullptr;

namespace {

// An instance must be alive whenever a function of the table is called, as the pointer is not
// tested.
FakeDriver& F() { return *FakeDriver::current; }
int64_t P(const void* p) { return p != nullptr ? 1 : 0; }  // pointers: present or null

// The handles are fixed, 11 here and 22 for the adapter, so the first argument of later recorded
// calls shows which one was passed.
uint32_t DriverOpen(uint32_t* hDriver, int32_t* LastError, uint32_t* AdapterCount) {
  if (F().Record("KxDriverOpen", {}) == 0) return 0;
  *hDriver = 11;
  *LastError = 0;
  *AdapterCount = F().adapterCount;
  return 1;
}
// Record gets no LastError here, because a failed open reports adapterOpenError instead of the
// general failError.
uint32_t AdapterOpen(uint32_t AdapterIndex, int32_t* LastError, uint32_t* hAdapter) {
  if (F().Record("KxAdapterOpen", {AdapterIndex}) == 0) {
    *LastError = F().adapterOpenError;
    return 0;
  }
  *hAdapter = 22;
  return 1;
}
uint32_t GetAdapterInfo(uint32_t AdapterIndex, int32_t* LastError, void* info) {
  if (F().Record("KxGetAdapterInfo", {AdapterIndex}, LastError) == 0) return 0;
  // Only the rate is real; the rest of the block is filled with 0xA5, so code that reads another
  // field does not find a zero there.
  std::memset(info, 0xA5, KX_ADAPTER_INFO_SIZE);
  std::memcpy(static_cast<char*>(info) + KX_ADAPTER_INFO_RATE_OFFSET, &F().adapterRate, 4);
  return 1;
}
uint32_t ReserveInput(uint32_t h, int32_t* LastError, uint32_t section, uint32_t reserve) {
  return F().Record("KxReserveInput", {h, section, reserve}, LastError);
}
uint32_t InitInput(uint32_t h, int32_t* LastError) { return F().Record("KxInitInput", {h}, LastError); }
uint32_t StopInput(uint32_t h, int32_t* LastError) { return F().Record("KxStopInput", {h}, LastError); }
// Nothing is closed: the descriptor belongs to FakeDriver, whose destructor closes it. A null
// pointer is logged as -99.
uint32_t EventClose(uint32_t h, KxEventHandle* ev) {
  return F().Record("KxEventClose", {h, ev != nullptr ? *ev : -99});
}
uint32_t DisarmEvents(uint32_t h, int32_t* LastError, uint32_t section, uint32_t mask) {
  return F().Record("KxDisarmEvents", {h, section, mask}, LastError);
}
uint32_t ResetInput(uint32_t h, int32_t* LastError) { return F().Record("KxResetInput", {h}, LastError); }
uint32_t BufferFree(uint32_t h, int32_t* LastError, uint32_t section, void* raw) {
  return F().Record("KxBufferFree", {h, section, P(raw)}, LastError);
}
uint32_t AdapterClose(uint32_t h, int32_t* LastError) { return F().Record("KxAdapterClose", {h}, LastError); }
uint32_t DriverClose(uint32_t h, int32_t* LastError) { return F().Record("KxDriverClose", {h}, LastError); }

// Handed out by each successful allocation and never filled; ConvertToVolts only notes whether its
// raw pointer is null.
alignas(8) unsigned char rawBuffer[64];
uint32_t BufferAlloc(uint32_t h, int32_t* LastError, void** raw, int32_t frames, int32_t scans,
                     int32_t channels, uint32_t a, uint32_t b) {
  if (F().Record("KxBufferAlloc", {h, frames, scans, channels, a, b}, LastError) == 0) return 0;
  *raw = rawBuffer;
  return 1;
}
uint32_t ConfigureInput(uint32_t h, int32_t* LastError, uint32_t cfg, uint32_t r1, uint32_t r2,
                        int32_t adapterDivider, int32_t scanDivider, uint32_t mask,
                        int32_t channels, const uint32_t* list) {
  std::vector<int64_t> args{h, cfg, r1, r2, adapterDivider, scanDivider, mask, channels};
  // The channel list follows the eight fixed arguments: two channels 0 and 3 give ten entries
  // ending in 0, 3. A null list adds nothing.
  for (int32_t i = 0; i < channels && list != nullptr; ++i) args.push_back(list[i]);
  return F().Record("KxConfigureInput", std::move(args), LastError);
}
uint32_t EventOpen(uint32_t h, KxEventHandle* ev) {
  if (F().Record("KxEventOpen", {h}) == 0) return 0;
  *ev = F().EventFd();
  return 1;
}
uint32_t ArmEvents(uint32_t h, int32_t* LastError, uint32_t section, uint32_t bits) {
  return F().Record("KxArmEvents", {h, section, bits}, LastError);
}
uint32_t StartInput(uint32_t h, int32_t* LastError) {
  // Reset before the call is logged, so a thread that WaitForCalls wakes on KxStartInput finds
  // numbering already back at 0; a start made to fail resets it too.
  F().framesTaken = 0;
  return F().Record("KxStartInput", {h}, LastError);
}
// A failing call returns before the queue is touched, so its bits remain for the next call.
uint32_t GetEvents(uint32_t h, int32_t* LastError, uint32_t section, uint32_t* events) {
  if (F().Record("KxGetEvents", {h, section}, LastError) == 0) return 0;
  *events = F().NextEvents();
  return 1;
}
// With countFrames the numbers run 0, 1, 2 from the last start, as the old value is reported
// before the increment. Failed calls use up no number.
uint32_t GetFrame(uint32_t h, int32_t* LastError, int32_t maxScans, uint32_t* info, int32_t* scans) {
  if (F().Record("KxGetFrame", {h, maxScans}, LastError) == 0) return 0;
  *info = F().countFrames ? F().framesTaken++ : 0;
  *scans = F().scanCount != -1 ? F().scanCount : maxScans;
  return 1;
}
uint32_t ConvertToVolts(uint32_t h, uint32_t cfg, const void* raw, double* volts, int32_t n) {
  if (F().Record("KxConvertToVolts", {h, cfg, P(raw), P(volts), n}) == 0) return 0;
  // The values depend on the index alone: value 0 is -4.0 and value 1000 is -3.0, whatever the raw
  // data.
  for (int32_t i = 0; i < n; ++i) volts[i] = FakeDriver::VoltsAt(i);
  return 1;
}

}  // namespace

// Non-blocking matters because NextEvents reads the descriptor with the mutex held, even when
// nothing was fired.
FakeDriver::FakeDriver() : eventFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { current = this; }

FakeDriver::~FakeDriver() {
  current = nullptr;
  close(eventFd_);
}

// The table holds no reference to this object: its functions look up the current instance at each
// call. A new driver function needs both an entry point above and a line here.
KxDriverApi FakeDriver::Api() const {
  KxDriverApi api;
  api.KxDriverOpen = DriverOpen;
  api.KxAdapterOpen = AdapterOpen;
  api.KxGetAdapterInfo = GetAdapterInfo;
  api.KxReserveInput = ReserveInput;
  api.KxInitInput = InitInput;
  api.KxStopInput = StopInput;
  api.KxEventClose = EventClose;
  api.KxDisarmEvents = DisarmEvents;
  api.KxResetInput = ResetInput;
  api.KxBufferFree = BufferFree;
  api.KxAdapterClose = AdapterClose;
  api.KxDriverClose = DriverClose;
  api.KxBufferAlloc = BufferAlloc;
  api.KxConfigureInput = ConfigureInput;
  api.KxEventOpen = EventOpen;
  api.KxArmEvents = ArmEvents;
  api.KxStartInput = StartInput;
  api.KxGetEvents = GetEvents;
  api.KxGetFrame = GetFrame;
  api.KxConvertToVolts = ConvertToVolts;
  return api;
}

// Only one failure is pending at a time; a second call replaces the first.
void FakeDriver::FailOn(const std::string& name, int nth) {
  std::lock_guard lock(mutex_);
  failName_ = name;
  failCountdown_ = nth;
}

void FakeDriver::ThrowOn(const std::string& name, const std::string& what) {
  std::lock_guard lock(mutex_);
  throwName_ = name;
  throwWhat_ = what;
}

// The bits are queued before the handle is signalled, so a thread woken by it finds them there.
void FakeDriver::Fire(uint32_t events) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(events);
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(eventFd_, &one, sizeof one);
}

// Takes one entry per call, or 0 when none is queued. After Fire(1) and Fire(4) the first call
// returns 1 and leaves the handle signalled; the second returns 4 and its single read sets the
// counter from 2 back to 0.
uint32_t FakeDriver::NextEvents() {
  std::lock_guard lock(mutex_);
  uint32_t bits = 0;
  if (!events_.empty()) {
    bits = events_.front();
    events_.pop_front();
  }
  if (events_.empty()) {  // nothing more queued: the handle is no longer signalled
    uint64_t drained = 0;
    [[maybe_unused]] ssize_t n = read(eventFd_, &drained, sizeof drained);
  }
  return bits;
}

uint32_t FakeDriver::Record(const char* name, std::vector<int64_t> args, int32_t* lastError) {
  std::lock_guard lock(mutex_);
  // Logged before the outcome is decided, so failing and throwing calls are counted and seen by
  // WaitForCalls too.
  calls_.push_back({name, std::move(args)});
  cv_.notify_all();
  if (!throwName_.empty() && throwName_ == name) {
    // Cleared first, so that just one call throws. A throwing call does not reach the failure
    // countdown below.
    throwName_.clear();
    throw std::runtime_error(throwWhat_);
  }
  // The countdown drops only when the name matches. After FailOn("KxGetFrame", 2) the first call
  // takes it to 1 and succeeds, the second takes it to 0 and fails, and later ones succeed again.
  if (failCountdown_ > 0 && failName_ == name && --failCountdown_ == 0) {
    if (lastError != nullptr) *lastError = failError;
    return 0;
  }
  return 1;
}

// Returns a copy, so a test can examine it while other threads go on recording.
std::vector<FakeDriver::Call> FakeDriver::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeDriver::CallNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const Call& c : calls_) names.push_back(c.name);
  return names;
}

int FakeDriver::CountOf(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                        [&](const Call& c) { return c.name == name; }));
}

// CountOf and WaitForCalls start again from zero after this; a pending FailOn or ThrowOn stays in
// force.
void FakeDriver::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool FakeDriver::WaitForCalls(const std::string& name, int count, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so calls already logged count. The mutex is released
  // during the wait, which lets Record add calls; a time-out gives false unless the count has been
  // reached by then.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return std::count_if(calls_.begin(), calls_.end(),
                         [&](const Call& c) { return c.name == name; }) >= count;
  });
}
