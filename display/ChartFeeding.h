// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <random>

class TiPlot;

// The three charts that the feeding routines draw into, top to bottom.
struct ChartSet {
  TiPlot* iPlot1 = nullptr;
  TiPlot* iPlot2 = nullptr;
  TiPlot* iPlot3 = nullptr;
};

// X advance per point: one scan at 34375 scans/s, in milliseconds, as a fixed literal.
inline constexpr double kXStep = 0.029090909;

// A small non-negative random raise: r x 0.001 x scale x 0.001 with r uniform over 0..999,
// from a generator that is never seeded, so every run draws the same sequence.
// GUI thread (its generator is not shared).
double RandomNoise(double scale);

// Draws the first channel of each scan of a converted frame: iPlot1 and iPlot3 get the
// samples, iPlot2 the samples raised by RandomNoise(1000). X restarts at 0. Each chart then
// repaints once if what it shows changed, as after PlotSimulated. GUI thread.
void PlotFrame(const ChartSet& charts, const double* volts, int32_t channelCount,
               int32_t scansPerFrame);

// Draws one block of 2048 simulated points per chart: noisy sines 6 sin 3X (iPlot1, iPlot2)
// and 6 sin 4X (iPlot3). X restarts at 0.
void PlotSimulated(const ChartSet& charts);
