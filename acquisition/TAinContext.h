// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <atomic>
#include <cstdint>

#include "kestrix32.h"

// The board acquisition record. One lives in the worker; the board routines get its address.
//
// Threads: InitBoard, CloseBoard and Stop write it on the main thread; the worker's frame loop
// reads and writes it only between Run's wake-up and the end of its loop, which the wake-up
// event and the deferred release order against the main thread's accesses. StopRequested is
// the one field both touch at once, hence atomic.
struct TAinContext {
  static constexpr int MaxChannels = 64;

  // Values of State: how far the board has been set up. InitBoard and the frame loop move it
  // up one step at a time; CloseBoard walks down from wherever it stands.
  enum : uint32_t {
    StateNothingReserved = 0,  // the driver and adapter may still be open after a failed set-up
    StateInputReserved = 1,    // driver and adapter open, analog input reserved
    StateConfigured = 2,       // raw buffer allocated, input configured
    StateRunning = 3,          // acquisition started
  };

  std::atomic<uint32_t> StopRequested{0};
  uint32_t AdapterIndex = 0;
  uint32_t AdapterCount = 0;
  uint32_t hAdapter = 0;
  uint32_t hDriver = 0;
  void* RawBuffer = nullptr;
  int32_t ChannelCount = 0;
  uint32_t ChannelList[MaxChannels] = {};
  int32_t FrameCount = 0;
  int32_t ScansPerFrame = 0;
  double ScanRate = 0.0;
  double AdapterRate = 0.0;
  uint32_t CfgFlagsA = 0;
  uint32_t CfgFlagsB = 0;
  uint32_t CfgFlagsC = 0;
  uint32_t CfgFlagsD = 0;
  int32_t LastError = 0;
  KxEventHandle hDriverEvent = KX_NO_EVENT;
  uint32_t State = StateNothingReserved;

  // InitBoard's last result: the worker runs a frame loop only on a board that InitBoard
  // fully prepared, so the loop never runs without its buffer. Atomic: a Stop that releases at
  // once (no frame loop owed) may clear it while the worker, just woken, reads it.
  std::atomic<bool> BoardReady{false};
};
