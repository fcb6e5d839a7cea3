// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The replay library's own calls (replay/kestrix32replay.h), bound from a loaded library.
#include <optional>

#include "DriverLoader.h"
#include "replay/kestrix32replay.h"

#define KX_REPLAY_FUNCTIONS(X) \
  X(KxReplayOpen)              \
  X(KxReplaySetPlaying)        \
  X(KxReplaySetSpeed)          \
  X(KxReplaySeek)              \
  X(KxReplayGetPosition)       \
  X(KxReplayGetFrameTaken)     \
  X(KxReplayGetSpeedReached)   \
  X(KxReplayGetError)

struct KxReplayApi {
#define KX_DECLARE_MEMBER(name) decltype(&::name) name = nullptr;
  KX_REPLAY_FUNCTIONS(KX_DECLARE_MEMBER)
#undef KX_DECLARE_MEMBER
};

// Every call bound, or nothing: a library without them is not the replay library.
inline std::optional<KxReplayApi> BindReplayApi(const DriverLoader& loader) {
  KxReplayApi api;
  bool complete = true;
#define KX_BIND(name)                                                   \
  api.name = reinterpret_cast<decltype(&::name)>(loader.Symbol(#name)); \
  complete = complete && api.name != nullptr;
  KX_REPLAY_FUNCTIONS(KX_BIND)
#undef KX_BIND
  if (!complete) return std::nullopt;
  return api;
}
