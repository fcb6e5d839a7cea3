// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A queued tap whose consumer takes nothing until released: its queue (two slots) stays full,
// so a test sees what the producer does when a tap has no room, without loading the machine.
// At a run's end it drains whatever waits, so EndRun never hangs on it.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QueuedFrameTap.h"

class HoldingTap final : public QueuedFrameTap {
 public:
  HoldingTap() : QueuedFrameTap(0.0) { consumer_ = std::thread([this] { Main(); }); }
  ~HoldingTap() override {
    quit_.store(true);
    Frames().Wake();
    consumer_.join();
  }
  HoldingTap(const HoldingTap&) = delete;
  HoldingTap& operator=(const HoldingTap&) = delete;

  void Release() {
    released_.store(true);
    Frames().Wake();
  }
  uint64_t Taken() const { return taken_.load(); }
  uint64_t DroppedFrames() const { return Dropped(); }

  const char* Name() const override { return "holding"; }
  void AddTo(RunStatus&) const override {}

 private:
  void Notify() override { Frames().Wake(); }
  std::vector<std::string> Finished(const std::string&) override {
    return {"held tap took " + std::to_string(taken_.load()) + " frames, dropped " + std::to_string(Dropped())};
  }
  void Main() {
    Run run;
    uint64_t drained = 0;
    while (!quit_.load()) {
      Look(run);
      // The queue is the consumer's only while a run it has not finished is open.
      if (run.Sequence != 0 && run.Sequence != drained) {
        if (released_.load() || run.Ending) {
          while (Frames().Front() != nullptr) {
            Frames().Pop();
            taken_.fetch_add(1);
          }
        }
        if (run.Ending) {
          drained = run.Sequence;
          Drained(drained);
        }
      }
      Frames().WaitFor(std::chrono::milliseconds(20));
    }
  }

  std::atomic<bool> quit_{false};
  std::atomic<bool> released_{false};
  std::atomic<uint64_t> taken_{0};
  std::thread consumer_;
};
