// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The Scope's display filters: a mains notch (50 or 60 Hz and its harmonics) and a Butterworth
// band-pass, each a cascade of biquads, applied in place to a copy of each frame the Scope
// draws. Raw data never passes through here: the caller (ScopeFeed) filters its own copy, so
// recording and the stream keep what the board gave.
//
// Frames are the program's own layout (FrameSlot::Volts, TapFrame::Volts): scans one after
// the other, each scan `channels` values side by side. Process takes double frames (what the
// program carries) and float frames (should the window keep a float copy); the filter state is
// double either way. State is kept between calls, so a signal filtered frame by frame equals
// the same signal filtered in one block, whatever the frame lengths.
//
// Designs (docs/scope-filters.md): each notch is a second-order notch with zeros on the unit
// circle at its frequency and a -3 dB width of f0 / kNotchQ; the band-pass of order N is a Butterworth low-pass
// prototype of order N/2 put through the band-pass transform (N/2 biquads), with both edges
// prewarped so that the gain is -3 dB at the edges as given, however narrow the band.
//
// Threads: none of its own. One thread owns an object (the GUI thread feeding frames as they
// come, or a worker behind the window): Configure, Reset and Process from that thread only.
// Process flushes subnormal numbers to zero on its thread while it runs (so that a channel gone
// quiet costs no more than a live one) and puts the thread's mode back before it returns.
class DisplayFilters {
 public:
  static constexpr int kMaxChannels = 8;
  static constexpr int kMaxHarmonics = 40;
  static constexpr int kMinOrder = 2;
  static constexpr int kMaxOrder = 8;
  // Wide enough that 10 Hz loses under 0.01 dB to a 50 Hz notch (0.1 dB would allow Q down to
  // about 1.4), narrow enough that the notch settles in a fifth of a second (time constant
  // Q / (pi f0) = 64 ms at 50 Hz) and still takes more than 20 dB off mains 0.4 % off nominal.
  static constexpr double kNotchQ = 10.0;

  struct NotchSettings {
    bool On = false;
    double MainsHz = 50.0;  // 50 or 60
    int Harmonics = 1;      // notches at MainsHz, 2 MainsHz, ... Harmonics x MainsHz
  };
  struct BandPassSettings {
    bool On = false;
    int Order = 4;          // 2, 4, 6 or 8
    double LowHz = 1.0;     // -3 dB edges, 0 < LowHz < HighHz < Nyquist
    double HighHz = 1000.0;
  };
  struct Settings {
    NotchSettings Notch;
    BandPassSettings BandPass;
  };

  // Designs the filters for `channels` (1..kMaxChannels) at `scanRate` scans/s (> 0) and
  // clears the state. False with the reason in `why` when a setting cannot be met; the filters
  // then stay as they were, state included.
  bool Configure(double scanRate, int channels, const Settings& settings, std::string& why);

  // Forgets the past (a new run, a jump in the history) without redesigning.
  void Reset();

  // Filters `scans` scans of interleaved values in place: notch first, then band-pass. With
  // both off (or before Configure) the values are not touched at all.
  void Process(double* volts, int64_t scans);
  void Process(float* volts, int64_t scans);

  bool Active() const { return !sections_.empty(); }
  const Settings& Current() const { return settings_; }
  int Channels() const { return channels_; }
  int Sections() const { return static_cast<int>(sections_.size()); }  // biquads per channel

  // One biquad, b0 + b1 z^-1 + b2 z^-2 over 1 + a1 z^-1 + a2 z^-2.
  struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  };
  // The designs on their own, for tests and the docs' figures; the same checks as Configure.
  static bool DesignNotch(double scanRate, const NotchSettings& notch, std::vector<Biquad>& out, std::string& why);
  static bool DesignBandPass(double scanRate, const BandPassSettings& bandPass, std::vector<Biquad>& out,
                             std::string& why);

 private:
  template <typename T>
  void Run(T* volts, int64_t scans);

  Settings settings_;
  int channels_ = 0;
  std::vector<Biquad> sections_;  // notches then band-pass sections
  // Direct form II transposed: two state values per section and channel, channel-major.
  std::vector<std::array<double, 2>> state_;
  std::vector<double> column_;  // one channel of a frame while its sections run; grows, never shrinks
};
