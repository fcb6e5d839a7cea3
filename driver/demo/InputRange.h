// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// ConfigWord decoding and the code <-> volts mapping of the analog input (the header
// kestrix32.h documents the bits and the mapping; this is their one implementation).
#include <cstdint>
#include <optional>

namespace kxdemo {

struct InputSetup {
  double SpanVolts = 10.0;  // 5 or 10
  bool Bipolar = true;      // span centred on 0 V, else starting at 0 V
  uint32_t Inputs = 16;     // channel numbers below this exist: 16 single-ended, 8 differential
};

// The set-up a ConfigWord selects; empty for a word with unknown or missing bits.
std::optional<InputSetup> DecodeConfigWord(uint32_t configWord);

double CodeToVolts(uint16_t code, const InputSetup& setup);

// The code the converter gives for `volts`: nearest step, clipped to 0..65535.
uint16_t VoltsToCode(double volts, const InputSetup& setup);

}  // namespace kxdemo
