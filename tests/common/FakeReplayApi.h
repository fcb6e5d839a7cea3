// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A stand-in for the replay library's own calls, beside the fake driver (whose frames a replay
// takes): play or pause as last told, the position a seek set; nothing measured.
#include <cstdint>
#include <cstdio>

#include "ReplayApi.h"

struct FakeReplayLibrary {
  int playing = 1;
  uint64_t position = 0;
};
inline FakeReplayLibrary g_lib;

inline KxReplayApi FakeReplayApi() {
  KxReplayApi api;
  api.KxReplayOpen = [](const char*, KxReplayInfo*, char*, int32_t) -> uint32_t { return 0; };
  api.KxReplaySetPlaying = [](int32_t p) -> uint32_t {
    g_lib.playing = p;
    return 1;
  };
  api.KxReplaySetSpeed = [](double) -> uint32_t { return 1; };
  api.KxReplaySeek = [](uint64_t f) -> uint32_t {
    g_lib.position = f;
    return 1;
  };
  api.KxReplayGetPosition = [](uint64_t* f) -> uint32_t {
    *f = g_lib.position;
    return 1;
  };
  api.KxReplayGetError = [](char* m, int32_t size) -> uint32_t {
    std::snprintf(m, static_cast<size_t>(size), "gone");
    return 1;
  };
  // Nothing measured and no whole frame number to tell: the window keeps what it has.
  api.KxReplayGetFrameTaken = [](uint64_t*) -> uint32_t { return 0; };
  api.KxReplayGetSpeedReached = [](double*) -> uint32_t { return 0; };
  return api;
}
