// SPDX-License-Identifier: GPL-3.0-or-later
#include "Adapter.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace kxdemo {

std::atomic<uint32_t> g_liveClockThreads{0};
bool g_adapterUnplugged = false;

void JoinClock(std::thread& clock) {
  if (!clock.joinable()) return;
  clock.join();
  g_liveClockThreads.fetch_sub(1);
}


Adapter::Adapter(std::mutex& mutex, uint32_t owner) : mutex_(mutex), owner_(owner) {}

Adapter::~Adapter() = default;

Adapter::EventFd::~EventFd() {
  if (fd >= 0) ::close(fd);
}

void Adapter::EventFd::Signal() const {
  const uint64_t one = 1;
  // Cannot block (non-blocking) and cannot fill up in practice (a 64-bit counter).
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

int32_t Adapter::Reserve(uint32_t section, uint32_t reserve) {
  if (section != KX_SECTION_AIN || reserve > 1) return KX_ERR_BAD_ARGUMENT;
  if (reserve == 1) {
    if (state_ != Input::Free) return KX_ERR_BUSY;
    state_ = Input::Reserved;
    return KX_OK;
  }
  if (state_ == Input::Free || state_ == Input::Running) return KX_ERR_BAD_STATE;
  DropBuffer();
  state_ = Input::Free;
  return KX_OK;
}

int32_t Adapter::Init() {
  if (state_ != Input::Reserved && state_ != Input::Prepared) return KX_ERR_BAD_STATE;
  state_ = Input::Prepared;
  return KX_OK;
}

int32_t Adapter::BufferAlloc(void*& rawBuffer, int32_t frameCount, int32_t scansPerFrame,
                             int32_t channelCount, uint32_t section, uint32_t bufferKind) {
  if (section != KX_SECTION_AIN) return KX_ERR_BAD_ARGUMENT;
  if (state_ < Input::Prepared) return KX_ERR_BAD_STATE;
  if (HasBuffer()) return KX_ERR_BUSY;
  if (bufferKind != 1 || frameCount < 1 || scansPerFrame < 1 ||
      scansPerFrame > KX_MAX_SCANS_PER_FRAME || channelCount < 1 ||
      channelCount > KX_MAX_CHANNELS) {
    return KX_ERR_BAD_ARGUMENT;
  }
  const size_t frameValues = static_cast<size_t>(scansPerFrame) * static_cast<size_t>(channelCount);
  const size_t bytes = frameValues * sizeof(uint16_t) * static_cast<size_t>(frameCount);
  if (bytes > KX_MAX_BUFFER_BYTES) return KX_ERR_SIZE;
  const size_t values = frameValues * static_cast<size_t>(frameCount);
  std::unique_ptr<uint16_t[]> raw(new (std::nothrow) uint16_t[values]());
  std::unique_ptr<uint16_t[]> ring(new (std::nothrow) uint16_t[values]);
  if (!raw || !ring) return KX_ERR_NO_MEMORY;
  sequences_.assign(static_cast<size_t>(frameCount), 0);
  slotScans_.assign(static_cast<size_t>(frameCount), 0);
  raw_ = std::move(raw);
  ring_ = std::move(ring);
  frameCount_ = frameCount;
  scansPerFrame_ = scansPerFrame;
  channelCount_ = channelCount;
  frameValues_ = frameValues;
  EmptyRing();
  state_ = Input::Allocated;
  rawBuffer = raw_.get();
  return KX_OK;
}

int32_t Adapter::BufferFree(uint32_t section, const void* rawBuffer) {
  if (section != KX_SECTION_AIN) return KX_ERR_BAD_ARGUMENT;
  if (!HasBuffer() || rawBuffer != raw_.get()) return KX_ERR_BAD_BUFFER;
  if (state_ == Input::Running) return KX_ERR_BAD_STATE;
  DropBuffer();
  state_ = Input::Prepared;
  return KX_OK;
}

int32_t Adapter::Configure(uint32_t configWord, uint32_t reserved1, uint32_t reserved2,
                           int32_t adapterDivider, int32_t scanDivider, uint32_t eventMask,
                           int32_t channelCount, const uint32_t* channelList) {
  if (!HasBuffer() || state_ == Input::Running) return KX_ERR_BAD_STATE;
  const std::optional<InputSetup> setup = DecodeConfigWord(configWord);
  if (reserved1 != 0 || reserved2 != 0 || !setup || channelCount < 1 ||
      channelCount > KX_MAX_CHANNELS || (eventMask & ~KX_EVENT_ALL) != 0) {
    return KX_ERR_BAD_ARGUMENT;
  }
  const uint32_t* end = channelList + channelCount;
  if (std::any_of(channelList, end, [&](uint32_t c) { return c >= setup->Inputs; })) {
    return KX_ERR_BAD_ARGUMENT;
  }
  if (channelCount != channelCount_) return KX_ERR_SIZE;
  if (adapterDivider < KX_ADAPTER_DIVIDER_MIN || adapterDivider > KX_ADAPTER_DIVIDER_MAX ||
      scanDivider < 0 || scanDivider > KX_SCAN_DIVIDER_MAX ||
      static_cast<int64_t>(scanDivider) + 1 <
          static_cast<int64_t>(channelCount) * (static_cast<int64_t>(adapterDivider) + 1)) {
    return KX_ERR_RATE;
  }
  setup_ = *setup;
  ticksPerFrame_ = static_cast<int64_t>(scansPerFrame_) * (static_cast<int64_t>(scanDivider) + 1);
  eventMask_ = eventMask;
  channels_.assign(channelList, end);
  EmptyRing();
  ClearEvents();
  state_ = Input::Configured;
  return KX_OK;
}

int32_t Adapter::EventOpen(KxEventHandle& handle) {
  if (event_) return KX_ERR_BUSY;
  auto event = std::make_shared<EventFd>();
  event->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event->fd < 0) return KX_ERR_SYSTEM;
  handle = event->fd;
  event_ = std::move(event);
  if (fired_ != 0) SignalEventHandle();
  return KX_OK;
}

int32_t Adapter::EventClose(KxEventHandle& handle) {
  // Only the adapter's own descriptor: closing whatever number a caller passes could close
  // a descriptor the program uses for something else.
  if (!event_ || handle != event_->fd) return KX_ERR_BAD_ARGUMENT;
  event_.reset();
  handle = KX_NO_EVENT;
  return KX_OK;
}

int32_t Adapter::Arm(uint32_t section, uint32_t bits) {
  if (section != KX_SECTION_AIN) return KX_ERR_BAD_ARGUMENT;
  if (!Configured()) return KX_ERR_BAD_STATE;
  if ((bits & ~eventMask_) != 0) return KX_ERR_BAD_ARGUMENT;
  armed_ |= bits;
  FireConditions();
  return KX_OK;
}

int32_t Adapter::Disarm(uint32_t section, uint32_t mask) {
  if (section != KX_SECTION_AIN || (mask & ~KX_EVENT_ALL) != 0) return KX_ERR_BAD_ARGUMENT;
  armed_ &= ~mask;
  return KX_OK;
}

int32_t Adapter::GetEvents(uint32_t section, uint32_t& events) {
  if (section != KX_SECTION_AIN) return KX_ERR_BAD_ARGUMENT;
  events = fired_;
  fired_ = 0;
  ResetEventHandle();
  return KX_OK;
}

int32_t Adapter::Start() {
  if (state_ != Input::Configured && state_ != Input::Stopped) return KX_ERR_BAD_STATE;
  auto run = std::make_shared<ClockRun>();
  run->scansPerFrame = scansPerFrame_;
  run->channelCount = channels_.size();
  try {
    run->source = MakeFrameSource({channels_, setup_, scansPerFrame_, ticksPerFrame_, std::chrono::steady_clock::now()});
    if (!run->source) return KX_ERR_SYSTEM;
    if (run->source->HasVolts()) {
      run->voltsValues = std::max(frameValues_, static_cast<size_t>(scansPerFrame_) * channels_.size());
      voltsRing_.assign(static_cast<size_t>(frameCount_), {});
      freeVolts_.assign(static_cast<size_t>(frameCount_), std::vector<double>(run->voltsValues));
      rawVolts_.assign(run->voltsValues, 0.0);
      // Its codes are all 0 (see FrameSource::HasVolts): neither ring nor raw buffer is
      // written during the run.
      std::fill_n(raw_.get(), frameValues_ * static_cast<size_t>(frameCount_), uint16_t{0});
    } else {
      voltsRing_.clear();
      freeVolts_.clear();
      rawVolts_.clear();
    }
    rawVoltsCount_ = 0;
  } catch (const std::bad_alloc&) {
    return KX_ERR_NO_MEMORY;
  }
  try {
    clock_ = std::thread(&Adapter::ClockMain, std::ref(mutex_), run, this);
  } catch (const std::system_error&) {
    return KX_ERR_SYSTEM;
  }
  g_liveClockThreads.fetch_add(1);
  run_ = std::move(run);
  // A new run: frames and an overrun of the last one are gone, and so are their bits.
  EmptyRing();
  fired_ &= ~(KX_EVENT_FRAME_READY | KX_EVENT_OVERRUN | KX_EVENT_HALTED | KX_EVENT_FAULT);
  if (fired_ == 0) ResetEventHandle();
  state_ = Input::Running;
  return KX_OK;
}

int32_t Adapter::StopClock(std::thread& clock) {
  if (state_ != Input::Running) return KX_ERR_BAD_STATE;
  clock = DetachClock();
  state_ = Input::Stopped;
  return KX_OK;
}

int32_t Adapter::Reset() {
  if (state_ < Input::Prepared || state_ == Input::Running) return KX_ERR_BAD_STATE;
  EmptyRing();
  ClearEvents();
  state_ = HasBuffer() ? Input::Allocated : Input::Prepared;
  return KX_OK;
}

int32_t Adapter::GetFrame(int32_t maxScans, uint32_t& frameInfo, int32_t& scanCount) {
  if (state_ != Input::Running && state_ != Input::Stopped) return KX_ERR_BAD_STATE;
  if (maxScans < 1) return KX_ERR_BAD_ARGUMENT;
  if (maxScans > scansPerFrame_) return KX_ERR_SIZE;
  if (ready_ == 0) return KX_ERR_NO_FRAME;
  const size_t slot = static_cast<size_t>(head_);
  const int32_t scans = std::min(maxScans, slotScans_[slot]);
  const size_t values = static_cast<size_t>(scans) * static_cast<size_t>(channelCount_);
  if (rawVolts_.empty()) {
    std::memcpy(raw_.get(), ring_.get() + slot * frameValues_, values * sizeof(uint16_t));
  } else {
    freeVolts_.push_back(std::move(rawVolts_));
    rawVolts_ = std::move(voltsRing_[slot]);
    rawVoltsCount_ = values;
  }
  frameInfo = static_cast<uint32_t>(sequences_[slot]);  // the interface's 32 bits
  scanCount = scans;
  head_ = (head_ + 1) % frameCount_;
  --ready_;
  if (run_) {
    run_->source->Taken(sequences_[slot]);
    // A frame waiting for room pushes now, not a polling interval later.
    {
      std::lock_guard lock(run_->mutex);
      run_->taken = true;
    }
    run_->wake.notify_all();
  }
  return KX_OK;
}

int32_t Adapter::Convert(uint32_t configWord, const void* rawBuffer, double* volts,
                         int32_t valueCount) const {
  if (!HasBuffer() || rawBuffer != raw_.get()) return KX_ERR_BAD_BUFFER;
  const std::optional<InputSetup> setup = DecodeConfigWord(configWord);
  if (!setup || valueCount < 0) return KX_ERR_BAD_ARGUMENT;
  if (static_cast<size_t>(valueCount) > frameValues_ * static_cast<size_t>(frameCount_)) {
    return KX_ERR_SIZE;
  }
  const uint16_t* codes = raw_.get();
  // The frame handed out, as its source knew it; anything past it from the codes.
  const auto exact = static_cast<int32_t>(std::min(rawVoltsCount_, static_cast<size_t>(valueCount)));
  std::copy_n(rawVolts_.begin(), exact, volts);
  for (int32_t i = exact; i < valueCount; ++i) volts[i] = CodeToVolts(codes[i], *setup);
  return KX_OK;
}

std::thread Adapter::DetachClock() {
  if (run_) {
    {
      std::lock_guard lock(run_->mutex);
      run_->stop = true;
    }
    run_->wake.notify_all();
    run_.reset();
  }
  return std::move(clock_);
}

void Adapter::ClockMain(std::mutex& mutex, std::shared_ptr<ClockRun> run, Adapter* adapter) {
  // Named so that a profile or top tells the board's clock from the program's threads.
  pthread_setname_np(pthread_self(), "kxdemo-clock");
  FrameSource& source = *run->source;
  const size_t values = static_cast<size_t>(run->scansPerFrame) * run->channelCount;
  std::vector<uint16_t> frame(values);
  std::vector<double> volts(source.HasVolts() ? run->voltsValues : 0);
  // How often a source with no frame due (paused) is asked again, and how long a frame that
  // found the ring full waits at most for the reader's take (which wakes it) before it looks
  // again.
  constexpr auto kAskAgain = std::chrono::milliseconds(20);
  constexpr auto kRoomAgain = std::chrono::milliseconds(100);
  // Sleeps until `until` unless the run stops first; true when it stopped.
  auto sleep = [&](std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(run->mutex);
    return run->wake.wait_until(lock, until, [&] { return run->stop; });
  };
  // Sleeps until the reader takes a frame (or at most kRoomAgain) unless the run stops first;
  // true when it stopped.
  auto awaitTake = [&] {
    std::unique_lock lock(run->mutex);
    run->wake.wait_for(lock, kRoomAgain, [&] { return run->stop || run->taken; });
    return run->stop;
  };
  for (uint64_t n = 0;; ++n) {
    // Sleeps on the absolute deadline; a late wake-up makes the frames that are due at once.
    for (;;) {
      const auto due = source.Due(n);
      auto until = due ? *due : std::chrono::steady_clock::now() + kAskAgain;
      if (const auto slice = source.AskAgainWithin()) until = std::min(until, std::chrono::steady_clock::now() + *slice);
      if (sleep(until)) return;
      if (due && std::chrono::steady_clock::now() >= *due) break;
    }
    uint64_t number = n;
    const int32_t scans = source.Fill(n, frame.data(), volts.data(), number);  // needs nothing of the adapter's
    for (;;) {
      Push pushed = Push::Halted;
      std::shared_ptr<const EventFd> signal;
      {
        std::lock_guard lock(mutex);
        // Once stopped, the adapter may already be gone: touch nothing but the run.
        if (run->stop) return;
        {
          // Takes from now on are news; one before this push found the ring as it is now.
          std::lock_guard runLock(run->mutex);
          run->taken = false;
        }
        adapter->deferSignal_ = true;
        if (scans > 0) {
          pushed = adapter->PushFrame(frame.data(), volts.empty() ? nullptr : &volts, scans, number,
                                      source.WaitsForRoom());
        } else if (adapter->ready_ > 0) {
          pushed = Push::Full;  // the source has no more: its end comes once its last frames are taken
        } else {
          adapter->held_ |= source.EndBits();  // the clock halts
          adapter->FireConditions();
        }
        adapter->deferSignal_ = false;
        signal = std::move(adapter->dueSignal_);
      }
      // With the mutex let go, the caller this wakes does not find it held and sleep again.
      if (signal) signal->Signal();
      if (pushed == Push::Pushed) break;
      if (pushed == Push::Halted) return;
      if (awaitTake()) return;
    }
  }
}

Adapter::Push Adapter::PushFrame(const uint16_t* codes, std::vector<double>* volts, int32_t scans, uint64_t sequence,
                                 bool waitForRoom) {
  if (const FaultPlan::FrameFault fault = g_faultPlan.AtFrame(sequence + 1)) {
    InjectFault(fault);
    return Push::Halted;  // the clock stops, as a board's does
  }
  if (ready_ == frameCount_) {
    if (waitForRoom) return Push::Full;
    // Nobody read in time: halt rather than overwrite frames the caller has not taken.
    held_ |= KX_EVENT_OVERRUN;
    FireConditions();
    return Push::Halted;
  }
  const size_t slot = static_cast<size_t>((head_ + ready_) % frameCount_);
  const size_t values = static_cast<size_t>(scans) * static_cast<size_t>(channelCount_);
  if (!volts || voltsRing_.empty()) {
    std::memcpy(ring_.get() + slot * frameValues_, codes, values * sizeof(uint16_t));
  } else {
    // The clock fills the buffer freed last next: still in the cache, where one freed a ring's
    // length ago would not be.
    voltsRing_[slot] = std::move(*volts);
    *volts = std::move(freeVolts_.back());
    freeVolts_.pop_back();
  }
  sequences_[slot] = sequence;
  slotScans_[slot] = scans;
  ++ready_;
  FireConditions();
  return Push::Pushed;
}

void Adapter::InjectFault(FaultPlan::FrameFault fault) {
  if (fault.unplug) {
    removed_ = true;
    g_adapterUnplugged = true;
    // Nothing resets it from now on: a waiter wakes, and its next call reports the removal.
    SignalEventHandle();
    return;
  }
  held_ |= fault.events;
  FireConditions();
}

void Adapter::DropBuffer() {
  EmptyRing();
  ClearEvents();
  raw_.reset();
  ring_.reset();
  sequences_.clear();
  slotScans_.clear();
  voltsRing_.clear();
  freeVolts_.clear();
  rawVolts_.clear();
  rawVoltsCount_ = 0;
  frameCount_ = scansPerFrame_ = channelCount_ = 0;
  frameValues_ = 0;
}

void Adapter::EmptyRing() {
  // The frames' buffers of volts go back to the free ones: a push always finds one.
  for (int32_t i = 0; i < ready_ && !voltsRing_.empty(); ++i)
    freeVolts_.push_back(std::move(voltsRing_[static_cast<size_t>((head_ + i) % frameCount_)]));
  head_ = 0;
  ready_ = 0;
  held_ = 0;
}

void Adapter::ClearEvents() {
  armed_ = 0;
  fired_ = 0;
  ResetEventHandle();
}

void Adapter::FireConditions() {
  uint32_t holding = 0;
  if (ready_ > 0) holding |= KX_EVENT_FRAME_READY;
  holding |= held_;
  const uint32_t firing = holding & armed_;
  if (firing == 0) return;
  fired_ |= firing;
  armed_ &= ~firing;  // once per arming
  SignalEventHandle();
}

void Adapter::SignalEventHandle() {
  if (!event_) return;
  if (deferSignal_) {
    dueSignal_ = event_;
    return;
  }
  event_->Signal();
}

void Adapter::ResetEventHandle() const {
  if (!event_) return;
  uint64_t count = 0;
  // Reading an eventfd returns its count and sets it to 0; EAGAIN means it was 0 already.
  [[maybe_unused]] const ssize_t n = ::read(event_->fd, &count, sizeof count);
}

}  // namespace kxdemo
