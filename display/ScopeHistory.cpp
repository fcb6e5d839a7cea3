// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScopeHistory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// std::min / std::max with the new value second keep the running value when the new one is
// NaN (a gap), so gaps never poison a column.
inline void Take(float v, float& lo, float& hi) {
  lo = std::min(lo, v);
  hi = std::max(hi, v);
}

// The min of `mins[0, n)` and max of `maxs[0, n)` into lo and hi, four floats at a time in
// two running pairs: one float at a time, each step waiting for the last, cost the
// minute-long view several times as much. (v < l ? v : l keeps l when v is NaN, as Take.)
void TakeRun(const float* mins, const float* maxs, int64_t n, float& lo, float& hi) {
  using F4 = float __attribute__((vector_size(16)));
  const auto load = [](const float* p) {
    F4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  F4 l0 = {lo, lo, lo, lo};
  F4 l1 = l0;
  F4 h0 = {hi, hi, hi, hi};
  F4 h1 = h0;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const F4 a = load(mins + i);
    const F4 b = load(mins + i + 4);
    const F4 c = load(maxs + i);
    const F4 d = load(maxs + i + 4);
    l0 = a < l0 ? a : l0;
    l1 = b < l1 ? b : l1;
    h0 = c > h0 ? c : h0;
    h1 = d > h1 ? d : h1;
  }
  for (int k = 0; k < 4; ++k) {
    lo = std::min({lo, l0[k], l1[k]});
    hi = std::max({hi, h0[k], h1[k]});
  }
  for (; i < n; ++i) {
    lo = std::min(lo, mins[i]);
    hi = std::max(hi, maxs[i]);
  }
}

}  // namespace

std::optional<ColumnLayout> LayOutColumns(int64_t endScan, double spanSeconds, int width,
                                          double scanRate) {
  if (width < 1 || width > kScopeMaxColumns || !std::isfinite(spanSeconds) ||
      !std::isfinite(scanRate) || scanRate <= 0 || scanRate > kScopeMaxScanRate)
    return std::nullopt;
  const double span = std::clamp(spanSeconds, kScopeMinSpanSeconds, kScopeMaxSpanSeconds);
  ColumnLayout layout;
  layout.scans = std::max<int64_t>(1, std::llround(span * scanRate));
  if (endScan < std::numeric_limits<int64_t>::min() + layout.scans) return std::nullopt;
  layout.firstScan = endScan - layout.scans;
  layout.width = width;
  layout.points = layout.scans < width;
  return layout;
}

std::optional<ColumnLayout> LayOutGridColumns(int64_t endScan, double spanSeconds, int width,
                                              double scanRate) {
  std::optional<ColumnLayout> layout = LayOutColumns(endScan, spanSeconds, width, scanRate);
  if (!layout || layout->points) return layout;
  // In 128 bits: endScan x width outgrows 64 for a scan number near the type's end.
  __extension__ typedef __int128 Wide;
  const auto floorDiv = [](Wide a, Wide b) -> Wide { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); };
  const Wide scans = layout->scans;
  // The grid column of scan endScan - 1: the last j with floor(j x scans / width) < endScan.
  const Wide last = -floorDiv(-Wide{endScan} * width, scans) - 1;
  const Wide first = last - width + 1;
  layout->gridColumn = static_cast<int64_t>(first);
  layout->firstScan = static_cast<int64_t>(floorDiv(first * scans, width));
  return layout;
}

bool ScopeHistory::Reset(int channels, double scanRate) {
  if (channels < 1 || channels > kScopeMaxChannels || !std::isfinite(scanRate) ||
      scanRate <= 0 || scanRate > kScopeMaxScanRate)
    return false;
  channels_ = channels;
  scanRate_ = scanRate;
  // 60 s x 34375 is exact; the small allowance keeps a rate like 1000.0000001 from adding a
  // scan that would show 60 s and a bit.
  historyScans_ = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(
                                           kScopeHistorySeconds * scanRate - 1e-6)));
  // One spare block: the block being filled may share its slot with none of the kept 60 s.
  blocks_ = (historyScans_ + kBlockScans - 1) / kBlockScans + 1;
  capacity_ = blocks_ * kBlockScans;
  samples_.assign(static_cast<std::size_t>(capacity_ * channels), kNaN);
  blockMin_.assign(static_cast<std::size_t>(blocks_ * channels), kInf);
  blockMax_.assign(static_cast<std::size_t>(blocks_ * channels), -kInf);
  Clear();
  return true;
}

void ScopeHistory::Clear() {
  started_ = false;
  origin_ = 0;
  end_ = 0;
  std::fill(blockMin_.begin(), blockMin_.end(), kInf);
  std::fill(blockMax_.begin(), blockMax_.end(), -kInf);
}

int64_t ScopeHistory::OldestScan() const {
  return started_ ? std::max(origin_, end_ - historyScans_) : end_;
}

std::size_t ScopeHistory::MemoryBytes() const {
  return (samples_.size() + blockMin_.size() + blockMax_.size()) * sizeof(float);
}

void ScopeHistory::ResetBlock(int64_t blockSlot) {
  for (int ch = 0; ch < channels_; ++ch) {
    blockMin_[static_cast<std::size_t>(ch * blocks_ + blockSlot)] = kInf;
    blockMax_[static_cast<std::size_t>(ch * blocks_ + blockSlot)] = -kInf;
  }
}

bool ScopeHistory::Append(int64_t firstScan, std::span<const double> volts) {
  if (channels_ == 0 || firstScan < 0 || volts.size() % static_cast<std::size_t>(channels_) != 0)
    return false;
  const auto scans = static_cast<int64_t>(volts.size() / static_cast<std::size_t>(channels_));
  if (firstScan > std::numeric_limits<int64_t>::max() - scans) return false;
  if (scans == 0) return true;
  if (started_ && (firstScan < end_ || firstScan - end_ >= capacity_)) Clear();
  if (!started_) {
    started_ = true;
    origin_ = end_ = firstScan;
  }

  // A gap is written as NaN, which every min/max passes over, so that the ring's slots and
  // block summaries stay in step with the scan numbers.
  const int64_t last = firstScan + scans;
  for (int64_t s = end_; s < last; ++s) {
    const int64_t slot = s % capacity_;
    const int64_t blockSlot = slot / kBlockScans;
    if (s % kBlockScans == 0) ResetBlock(blockSlot);
    const double* scan = s >= firstScan ? &volts[static_cast<std::size_t>((s - firstScan) *
                                                                           channels_)]
                                        : nullptr;
    for (int ch = 0; ch < channels_; ++ch) {
      const float v = scan ? static_cast<float>(scan[ch]) : kNaN;
      samples_[static_cast<std::size_t>(ch * capacity_ + slot)] = v;
      const auto b = static_cast<std::size_t>(ch * blocks_ + blockSlot);
      Take(v, blockMin_[b], blockMax_[b]);
    }
  }
  end_ = last;
  return true;
}

void ScopeHistory::ScanRaw(int channel, int64_t from, int64_t to, float& lo, float& hi) const {
  const float* ring = samples_.data() + channel * capacity_;
  while (from < to) {
    const int64_t slot = from % capacity_;
    const int64_t n = std::min(to - from, capacity_ - slot);
    TakeRun(ring + slot, ring + slot, n, lo, hi);
    from += n;
  }
}

ColumnRange ScopeHistory::Range(int channel, int64_t from, int64_t to) const {
  float lo = kInf;
  float hi = -kInf;
  const int64_t firstBlock = (from + kBlockScans - 1) / kBlockScans;
  const int64_t endBlock = to / kBlockScans;
  if (endBlock - firstBlock < 2) {
    ScanRaw(channel, from, to, lo, hi);
  } else {
    // Whole blocks from their summaries, the ragged ends sample by sample. Every whole block
    // here lies within the kept scans, so its slot holds its own summary.
    ScanRaw(channel, from, firstBlock * kBlockScans, lo, hi);
    const float* mins = blockMin_.data() + channel * blocks_;
    const float* maxs = blockMax_.data() + channel * blocks_;
    for (int64_t b = firstBlock; b < endBlock;) {
      const int64_t slot = b % blocks_;
      const int64_t n = std::min(endBlock - b, blocks_ - slot);
      TakeRun(mins + slot, maxs + slot, n, lo, hi);
      b += n;
    }
    ScanRaw(channel, endBlock * kBlockScans, to, lo, hi);
  }
  if (lo > hi) return {kNaN, kNaN};
  return {lo, hi};
}

bool ScopeHistory::Columns(int channel, const ColumnLayout& layout,
                           std::span<ColumnRange> out) const {
  if (out.size() != static_cast<std::size_t>(layout.width)) return false;
  return Columns(channel, layout, 0, out);
}

bool ScopeHistory::Columns(int channel, const ColumnLayout& layout, int firstColumn,
                           std::span<ColumnRange> out) const {
  // A layout made by hand is held to what LayOutColumns can make, so that its arithmetic
  // cannot overflow.
  constexpr int64_t kMostScans = int64_t{1} << 40;
  if (channel < 0 || channel >= channels_ || layout.width < 1 ||
      layout.width > kScopeMaxColumns || layout.scans < 1 || layout.scans > kMostScans ||
      layout.firstScan < -(int64_t{1} << 61) || layout.firstScan > (int64_t{1} << 61) ||
      firstColumn < 0 || firstColumn > layout.width ||
      out.size() > static_cast<std::size_t>(layout.width - firstColumn))
    return false;
  const int64_t oldest = OldestScan();
  const int endColumn = firstColumn + static_cast<int>(out.size());
  for (int c = firstColumn; c < endColumn; ++c) {
    ColumnRange& column = out[static_cast<std::size_t>(c - firstColumn)];
    if (layout.points) {
      const int64_t s = layout.PointScan(c);
      if (s >= oldest && s < end_) {
        const float v = samples_[static_cast<std::size_t>(channel * capacity_ + s % capacity_)];
        column = {v, v};
      } else {
        column = {kNaN, kNaN};
      }
      continue;
    }
    const int64_t from = std::max(layout.ColumnFirstScan(c), oldest);
    const int64_t to = std::min(layout.ColumnFirstScan(c + 1), end_);
    column = from < to ? Range(channel, from, to) : ColumnRange{kNaN, kNaN};
  }
  return true;
}

namespace {

std::string Label(int64_t multiple, int mantissa, int exponent) {
  // The tick's value is multiple x mantissa x 10^exponent s; printing from the integer keeps
  // 0.3 from reading 0.30000000000000004.
  const int64_t units = multiple * mantissa;
  const double seconds = exponent >= 0 ? static_cast<double>(units) * std::pow(10.0, exponent)
                                       : static_cast<double>(units) / std::pow(10.0, -exponent);
  char text[64];
  // Steps below a second read in ms under a second; whole-second steps always in s ("0 s").
  if (std::fabs(seconds) < 1.0 && exponent < 0) {
    const int decimals = std::max(0, -(exponent + 3));
    std::snprintf(text, sizeof text, "%.*f ms", decimals, seconds * 1000.0);
  } else {
    const int decimals = std::max(0, -exponent);
    std::snprintf(text, sizeof text, "%.*f s", decimals, seconds);
  }
  return text;
}

}  // namespace

TimeAxis MakeTimeAxis(const ColumnLayout& layout, double scanRate, int maxTicks) {
  TimeAxis axis;
  if (!(scanRate > 0) || !std::isfinite(scanRate) || layout.width < 1 || layout.scans < 1)
    return axis;
  maxTicks = std::max(maxTicks, 1);
  axis.firstSeconds = layout.ColumnSeconds(0, scanRate);
  axis.lastSeconds = layout.ColumnSeconds(layout.width - 1, scanRate);
  const double span = static_cast<double>(layout.scans) / scanRate;

  // Ticks are counted on integer multiples of the step so that none is lost or doubled to
  // rounding at the axis' ends.
  static constexpr int kMantissas[] = {1, 2, 5};
  int exponent = static_cast<int>(std::floor(std::log10(span / maxTicks))) - 1;
  for (;; ++exponent) {
    for (const int mantissa : kMantissas) {
      const double step = mantissa * std::pow(10.0, exponent);
      const auto first = static_cast<int64_t>(std::ceil(axis.firstSeconds / step - 1e-9));
      const auto last = static_cast<int64_t>(std::floor(axis.lastSeconds / step + 1e-9));
      if (last - first + 1 > maxTicks) continue;
      axis.stepSeconds = step;
      for (int64_t i = first; i <= last; ++i) {
        TimeTick tick;
        tick.seconds = static_cast<double>(i) * step;
        tick.column = (tick.seconds * scanRate - static_cast<double>(layout.firstScan)) *
                      layout.width / static_cast<double>(layout.scans);
        tick.label = Label(i, mantissa, exponent);
        axis.ticks.push_back(std::move(tick));
      }
      return axis;
    }
  }
}
