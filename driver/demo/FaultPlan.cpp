// SPDX-License-Identifier: GPL-3.0-or-later
#include "FaultPlan.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "KxDriverApi.h"

namespace kxdemo {

namespace {

// Expanded from KX_DRIVER_FUNCTIONS, so Parse accepts a "fail:" entry just for a name in that
// list. The views refer to string literals and stay valid for the whole run.
constexpr std::string_view kFunctions[] = {
#define KX_NAME(name) #name,
    KX_DRIVER_FUNCTIONS(KX_NAME)
#undef KX_NAME
};

// A decimal count from 1, nothing else.
bool ParseCount(std::string_view text, uint64_t& n) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text such as "3x", ec refuses a number too large for 64 bits,
  // and 0 fails because counting starts at 1.
  return ec == std::errc() && end == text.data() + text.size() && n >= 1;
}

}  // namespace

std::optional<FaultPlan> FaultPlan::Parse(std::string_view value, std::string& error) {
  FaultPlan plan;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view entry = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    // A trailing comma leaves nothing to parse, so without this test the loop would end and accept
    // "halt@3,". An empty entry elsewhere has no '@' and fails below.
    if (comma != std::string_view::npos && value.empty()) {
      error = "empty entry at the end";
      return std::nullopt;
    }
    const size_t at = entry.rfind('@');
    uint64_t n = 0;
    if (at == std::string_view::npos || !ParseCount(entry.substr(at + 1), n)) {
      error = "\"" + std::string(entry) + "\" is not kind@N with N a whole number from 1";
      return std::nullopt;
    }
    const std::string_view kind = entry.substr(0, at);
    if (kind == "overrun") {
      // Bits are ORed in, so entries for the same frame add up: "overrun@3,halt@3" leaves both
      // bits set for frame 3.
      plan.frames_[n].events |= KX_EVENT_OVERRUN;
    } else if (kind == "halt") {
      plan.frames_[n].events |= KX_EVENT_HALTED;
    } else if (kind == "fault") {
      plan.frames_[n].events |= KX_EVENT_FAULT;
    } else if (kind == "unplug") {
      plan.frames_[n].unplug = true;
    } else if (kind.substr(0, 5) == "fail:" &&
               std::find(std::begin(kFunctions), std::end(kFunctions), kind.substr(5)) !=
                   std::end(kFunctions)) {
      auto& rule = plan.calls_[std::string(kind.substr(5))];
      // The rule sits behind a shared pointer because its atomic counter cannot be copied; copies
      // of a plan therefore share one count per function.
      if (!rule) rule = std::make_shared<CallRule>();
      rule->failing.push_back(n);
    } else {
      error = "unknown kind \"" + std::string(kind) +
              "\" (overrun, halt, fault, unplug, fail:<driver function>)";
      return std::nullopt;
    }
  }
  return plan;
}

FaultPlan FaultPlan::FromEnvironment() {
  const char* value = std::getenv("KXDEMO_FAULT");
  if (value == nullptr) return {};
  std::string error;
  std::optional<FaultPlan> plan = Parse(value, error);
  if (!plan) {
    std::fprintf(stderr, "KXDEMO_FAULT ignored: %s\n", error.c_str());
    return {};
  }
  return std::move(*plan);
}

FaultPlan::FrameFault FaultPlan::AtFrame(uint64_t frame) const {
  const auto it = frames_.find(frame);
  return it == frames_.end() ? FrameFault{} : it->second;
}

bool FaultPlan::CallFails(std::string_view function) const {
  const auto it = calls_.find(function);
  if (it == calls_.end()) return false;
  // fetch_add returns the count before this call, so adding 1 numbers calls from 1, and concurrent
  // callers each get a different number. With failing = {2, 4}, the second and fourth calls return
  // true. A function without a rule returned earlier and is not counted.
  const uint64_t call = it->second->calls.fetch_add(1) + 1;
  const auto& failing = it->second->failing;
  return std::find(failing.begin(), failing.end(), call) != failing.end();
}

}  // namespace kxdemo
