// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <string>

// Number-to-text conversions for log lines and readouts, with the digit rules the user
// expects of them and the user's own separators.

struct FormatSettings {
  std::string DecimalSeparator = ".";
  std::string ThousandSeparator = ",";
};

// The user's separators, read once from the system locale.
const FormatSettings& SystemFormatSettings();

std::string IntToStr(int64_t value);

// General format: up to 15 significant digits, no trailing zeros, no thousands separators;
// scientific ("1.5E-7", "1E20") below 0.00001 or from 10^15 on.
std::string FloatToStr(long double value, const FormatSettings& fs = SystemFormatSettings());

enum class TFloatFormat { ffGeneral, ffFixed, ffNumber };

// ffGeneral: as FloatToStr with `precision` significant digits.
// ffFixed: rounded to `precision` significant digits, then written with exactly `digits`
//          decimals, no thousands separators; integer digits beyond the precision are zeros.
// ffNumber: as ffFixed, with thousands separators.
// A leading minus for negative values; "NAN", "INF", "-INF" for the non-finite.
std::string FloatToStrF(long double value, TFloatFormat format, int precision, int digits,
                        const FormatSettings& fs = SystemFormatSettings());
