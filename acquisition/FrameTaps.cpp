#include "FrameTaps.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

RunShape RunShapeOf(const TAinContext& ctx, uint64_t run) {
  RunShape shape;
  shape.Run = run;
  shape.Adapter = ctx.AdapterIndex;
  shape.ChannelCount = ctx.ChannelCount;
  shape.ChannelList.assign(ctx.ChannelList,
                           ctx.ChannelList + std::clamp(ctx.ChannelCount, 0, TAinContext::MaxChannels));
  shape.ScanRate = ctx.ScanRate;
  shape.ScansPerFrame = ctx.ScansPerFrame;
  shape.InputRange = "+-10 V";  // the range the configuration word selects
  shape.Started = std::chrono::system_clock::now();
  return shape;
}

void FrameTaps::Set(std::vector<FrameTap*> taps) {
  std::erase(taps, nullptr);
  std::lock_guard lock(mutex_);
  taps_ = std::move(taps);
}

void FrameTaps::BeginRun(const TAinContext& ctx) {
  RunShape shape;
  {
    std::lock_guard lock(mutex_);
    shape = RunShapeOf(ctx, ++runs_);
    shape_ = shape;
  }
  for (FrameTap* tap : taps_) {
    try {
      tap->BeginRun(shape);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(tap->Name()) + ": " + e.what());
    }
  }
}

std::vector<std::string> FrameTaps::EndRun(const std::string& endReason) {
  std::vector<std::string> lines;
  for (auto tap = taps_.rbegin(); tap != taps_.rend(); ++tap) {
    for (std::string& line : (*tap)->EndRun(endReason)) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> FrameTaps::SimulationRan() {
  std::vector<std::string> lines;
  for (auto tap = taps_.rbegin(); tap != taps_.rend(); ++tap) {
    for (std::string& line : (*tap)->SimulationRan()) lines.push_back(std::move(line));
  }
  return lines;
}

void FrameTaps::AddTo(RunStatus& status) const {
  std::lock_guard lock(mutex_);
  status.Shape = shape_;
  for (const FrameTap* tap : taps_) tap->AddTo(status);
}
