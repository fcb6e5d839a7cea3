// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <chrono>
#include <thread>

// Polls `done()` every millisecond until it holds or `timeout` passes; returns done(). For
// tests whose work runs on threads of their own (no Qt event loop to run: see Wait.h for that).
template <typename Pred>
bool Within(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
