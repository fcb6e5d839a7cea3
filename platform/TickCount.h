// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <chrono>
#include <cstdint>

// Milliseconds since an arbitrary start, as a 32-bit count that wraps modulo 2^32.
inline uint32_t GetTickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(static_cast<uint64_t>(ms.count()));
}

// Elapsed milliseconds from `from` to `to`, correct across one wrap of the counter.
constexpr uint32_t TickDifference(uint32_t from, uint32_t to) { return to - from; }
