// SPDX-License-Identifier: GPL-3.0-or-later
#include "InputRange.h"

#include <cmath>

#include "kestrix32.h"

namespace kxdemo {

namespace {
constexpr uint32_t kKnownBits =
    KX_CFG_RANGE_10V | KX_CFG_RANGE_BIPOLAR | KX_CFG_SINGLE_ENDED | KX_CFG_CLOCKED_CONTINUOUS;
constexpr double kSteps = 65536.0;
}  // namespace

std::optional<InputSetup> DecodeConfigWord(uint32_t configWord) {
  // Bit 0 of the range is not a range the converter has; refusing it (and every unnamed bit)
  // keeps a caller's typo from silently measuring on the wrong scale.
  if ((configWord & ~kKnownBits) != 0) return std::nullopt;
  if ((configWord & KX_CFG_CLOCKED_CONTINUOUS) != KX_CFG_CLOCKED_CONTINUOUS) return std::nullopt;
  InputSetup setup;
  setup.SpanVolts = (configWord & KX_CFG_RANGE_10V) != 0 ? 10.0 : 5.0;
  setup.Bipolar = (configWord & KX_CFG_RANGE_BIPOLAR) != 0;
  setup.Inputs = (configWord & KX_CFG_SINGLE_ENDED) != 0 ? 16 : 8;
  return setup;
}

double CodeToVolts(uint16_t code, const InputSetup& setup) {
  if (setup.Bipolar) return (static_cast<double>(code) - 32768.0) * setup.SpanVolts / 32768.0;
  return static_cast<double>(code) * setup.SpanVolts / kSteps;
}

uint16_t VoltsToCode(double volts, const InputSetup& setup) {
  const double offset = setup.Bipolar ? 32768.0 : 0.0;
  const double scale = setup.Bipolar ? 32768.0 / setup.SpanVolts : kSteps / setup.SpanVolts;
  const double code = std::round(volts * scale + offset);
  if (!(code > 0.0)) return 0;  // NaN lands on the bottom rail too
  if (code >= 65535.0) return 65535;
  return static_cast<uint16_t>(code);
}

}  // namespace kxdemo
