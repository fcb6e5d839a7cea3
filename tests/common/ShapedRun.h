// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A run's shape with the fields the recording tests vary; the rest as RunShape makes them.
#include <cstdint>

#include "RunShape.h"

inline RunShape ShapedRun(double scanRate, int32_t channels, int32_t scansPerFrame, uint64_t run = 1) {
  RunShape shape;
  shape.Run = run;
  shape.ScanRate = scanRate;
  shape.ChannelCount = channels;
  shape.ScansPerFrame = scansPerFrame;
  return shape;
}
