// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An in-process stand-in for the driver library: records every call with its arguments,
// can make any one call fail, and lets a test script the adapter's events and frames.
// One instance at a time (the table holds plain function pointers). Thread-safe.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "KxDriverApi.h"

class FakeDriver {
 public:
  struct Call {
    std::string name;
    std::vector<int64_t> args;  // the call's integer arguments, in order
  };

  FakeDriver();
  ~FakeDriver();
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  KxDriverApi Api() const;

  // Settings, before the calls they affect.
  uint32_t adapterCount = 1;
  uint32_t adapterRate = 1250000;
  int32_t adapterOpenError = -2;
  int32_t scanCount = -1;  // scans KxGetFrame reports; -1: as many as asked for
  int32_t failError = -4;  // what a call made to fail writes into its LastError
  // KxGetFrame's frame number: 0 always, or (countFrames) the frames taken since KxStartInput,
  // as a replayed file's frames are numbered.
  bool countFrames = false;
  std::atomic<uint32_t> framesTaken{0};

  // Makes the `nth` call (1-based, counting from now) of `name` fail; 0 lifts it.
  void FailOn(const std::string& name, int nth = 1);

  // Makes the next call of `name` throw std::runtime_error(`what`).
  void ThrowOn(const std::string& name, const std::string& what);

  // Queues the bits the next KxGetEvents reports and signals the event handle.
  void Fire(uint32_t events);

  std::vector<Call> Calls() const;
  std::vector<std::string> CallNames() const;
  int CountOf(const std::string& name) const;
  void ClearCalls();
  // Waits until `name` has been called at least `count` times in all.
  bool WaitForCalls(const std::string& name, int count, int timeoutMs = 5000) const;

  // The value the fake's conversion writes for value i of a frame.
  static double VoltsAt(int i) { return 0.001 * i - 4.0; }

  // Used by the C entry points.
  static FakeDriver* current;
  // The call's result; a failing call with a LastError writes failError there.
  uint32_t Record(const char* name, std::vector<int64_t> args, int32_t* lastError = nullptr);
  int32_t EventFd() const { return eventFd_; }
  uint32_t NextEvents();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::string failName_;
  int failCountdown_ = 0;
  std::string throwName_;
  std::string throwWhat_;
  std::deque<uint32_t> events_;
  int eventFd_ = -1;
};
