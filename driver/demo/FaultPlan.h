// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The demo board's fault injection, read from KXDEMO_FAULT when the library loads: a
// comma-separated list of kind@N, where N counts from 1:
//   overrun@N, halt@N, fault@N  raise that event bit at frame N of every run and stop the clock
//   unplug@N                    the adapter is gone from frame N of a run on
//   fail:<KxFunction>@N         the Nth call of that driver function since the library loaded
//                               fails with KX_ERR_INJECTED
// A value that does not parse is reported once on standard error and ignored as a whole.
//
// Threads: parsed once, then read-only but for the call counters, which are atomic.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kxdemo {

class FaultPlan {
 public:
  // What happens when frame `frame` (1 for the first frame of a run) is due.
  struct FrameFault {
    uint32_t events = 0;  // ending event bits to raise instead of the frame
    bool unplug = false;
    explicit operator bool() const { return events != 0 || unplug; }
  };

  FaultPlan() = default;

  // Parses a KXDEMO_FAULT value; nullopt and `error` set when it does not parse.
  static std::optional<FaultPlan> Parse(std::string_view value, std::string& error);
  // The plan KXDEMO_FAULT asks for; reports a bad value on standard error and returns none.
  static FaultPlan FromEnvironment();

  FrameFault AtFrame(uint64_t frame) const;
  // Counts a call of `function`; true when this call is one the plan makes fail.
  bool CallFails(std::string_view function) const;

 private:
  struct CallRule {
    std::vector<uint64_t> failing;  // which calls fail, from 1
    mutable std::atomic<uint64_t> calls{0};
  };

  std::map<uint64_t, FrameFault> frames_;
  std::map<std::string, std::shared_ptr<CallRule>, std::less<>> calls_;
};

}  // namespace kxdemo
