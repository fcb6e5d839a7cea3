// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// What time it is, for every rule that depends on time passing (a disk's rate of filling, a
// bar's refresh, a loop's pace, a client's request rate). The program reads the steady clock;
// a test passes a ManualClock and moves it, so that no test waits on the wall clock.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;

  // Milliseconds as GetTickCount counts them: from an arbitrary start, wrapping at 2^32.
  uint32_t TickCount() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch());
    return static_cast<uint32_t>(static_cast<uint64_t>(ms.count()));
  }

  // For a rule that sleeps on a real timer until a time on this clock: `moved` is called, on
  // the thread that moves the clock, each time it jumps, from Watch to Unwatch (which waits
  // for a call under way). The steady clock never jumps: it calls nothing.
  virtual void Watch(const std::function<void()>*) const {}
  virtual void Unwatch(const std::function<void()>*) const {}

  // The steady clock. Any thread.
  static const Clock& Steady() {
    struct SteadyClock final : Clock {
      time_point Now() const override { return std::chrono::steady_clock::now(); }
    };
    static const SteadyClock steady;
    return steady;
  }
};

// A clock that moves only when told: for tests. Any thread.
class ManualClock final : public Clock {
 public:
  // Starts well away from zero, so that "no time yet" and "now" differ.
  explicit ManualClock(duration start = std::chrono::hours(1)) : now_(start.count()) {}
  time_point Now() const override { return time_point(duration(now_.load())); }
  void Advance(duration by) {
    now_.fetch_add(by.count());
    std::lock_guard lock(watchersMutex_);
    for (const auto* moved : watchers_) (*moved)();
  }
  void Watch(const std::function<void()>* moved) const override {
    std::lock_guard lock(watchersMutex_);
    watchers_.push_back(moved);
  }
  void Unwatch(const std::function<void()>* moved) const override {
    std::lock_guard lock(watchersMutex_);
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), moved), watchers_.end());
  }

 private:
  std::atomic<duration::rep> now_;
  mutable std::mutex watchersMutex_;
  mutable std::vector<const std::function<void()>*> watchers_;
};
