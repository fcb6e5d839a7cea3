// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A recording sink in memory that can stall every write until released, or fail from a given
// write on: the slow or broken disk of recording tests.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "FrameSink.h"

struct FakeSinkState {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;      // writes pass
  int failFrom = 0;      // 1-based write that fails first; 0: none
  uint64_t bytesPerWrite = 0;  // what each write that passed adds to the file's size
  int writes = 0;
  int flushes = 0;
  std::vector<int64_t> firstScans;
  std::vector<double> firstValues;
  bool closed = false;

  void Stall() {
    std::lock_guard lock(m);
    open = false;
  }
  void Release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
  int Writes() {
    std::lock_guard lock(m);
    return writes;
  }
  int Flushes() {
    std::lock_guard lock(m);
    return flushes;
  }
};

class FakeSink : public FrameSink {
 public:
  explicit FakeSink(FakeSinkState& s) : s_(s) {}
  const std::string& Path() const override { return path_; }
  bool Write(int64_t firstScan, const double* volts, int32_t) override {
    std::unique_lock lock(s_.m);
    ++s_.writes;
    s_.cv.wait(lock, [&] { return s_.open; });
    if (s_.failFrom != 0 && s_.writes >= s_.failFrom) return false;
    s_.firstScans.push_back(firstScan);
    s_.firstValues.push_back(volts[0]);
    return true;
  }
  bool Flush() override {
    std::lock_guard lock(s_.m);
    ++s_.flushes;
    return true;
  }
  bool Close() override {
    std::lock_guard lock(s_.m);
    s_.closed = true;
    return true;
  }
  std::string Error() const override { return "writing fake.wav failed: No space left on device"; }
  uint64_t Size() const override {
    std::lock_guard lock(s_.m);
    return s_.firstScans.size() * s_.bytesPerWrite;
  }
  std::string DataSha256() const override { return {}; }

 private:
  FakeSinkState& s_;
  std::string path_ = "fake.wav";
};
