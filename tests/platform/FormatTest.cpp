// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "NumberFormat.h"

namespace {

// Pins the exact text of number formatting, with the separators passed in as settings so that
// FloatToStr's results are compared under a known decimal sign.
const FormatSettings kPoint{".", ","};
const FormatSettings kComma{",", "."};

TEST(FloatToStr, GeneralFormatFifteenDigitsNoTrailingZeros) {
  struct Case {
    // Fifteen significant digits are kept: 1234567890123456 has sixteen and rounds to
    // 1.23456789012346E15, while 0.00001 stays plain and 0.0000015 takes an exponent.
    long double value;
    const char* text;
  } cases[] = {
      {894.0L / 30, "29.8"},
      {894 * (1.0L / 30), "29.8"},
      {30.0L, "30"},
      {1000 * (1.0L / 30), "33.3333333333333"},
      {0.0L, "0"},
      {-2.5L, "-2.5"},
      {0.00001L, "0.00001"},
      {0.0000015L, "1.5E-6"},
      {0.000015L, "0.000015"},
      {0.0001234L, "0.0001234"},
      {123456789012345.0L, "123456789012345"},
      {1234567890123456.0L, "1.23456789012346E15"},
      {1.5e20L, "1.5E20"},
      {0.1L + 0.2L, "0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FloatToStr(c.value, kPoint), c.text);
  }
  EXPECT_EQ(FloatToStr(29.8L, kComma), "29,8");
}

TEST(IntToStr, SignedDecimal) {
  EXPECT_EQ(IntToStr(-2), "-2");
  EXPECT_EQ(IntToStr(5201), "5201");
}

}  // namespace
