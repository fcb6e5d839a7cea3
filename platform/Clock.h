// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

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
  void Advance(duration by) { now_.fetch_add(by.count()); }

 private:
  std::atomic<duration::rep> now_;
};
