// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include <limits>
#include <string>

#include "CommaLocale.h"
#include "NumberFormat.h"

namespace {

struct NumberCase {
  long double value;
  std::string text;
};

const FormatSettings kPeriod{".", ","};
const FormatSettings kComma{",", "."};

// The limit-line readout: ffNumber, 5 significant digits, 2 decimals.
std::string Readout(long double value, const FormatSettings& fs) {
  return FloatToStrF(value, TFloatFormat::ffNumber, 5, 2, fs);
}

TEST(FloatToStrFNumber, RoundsToPrecisionThenWritesTwoDecimalsWithGrouping) {
  const NumberCase cases[] = {
      {3.14159L, "3.14"},
      {-2.5L, "-2.50"},
      {2.5L, "2.50"},
      {9.996L, "10.00"},      // the carry reaches the integer part
      {0.0L, "0.00"},
      {-0.001L, "0.00"},      // no minus on a value that rounds to zero
      {0.004L, "0.00"},
      {0.006L, "0.01"},
      {999.999L, "1,000.00"}, // the carry adds a group
      {12345.678L, "12,346.00"},
      {-12345.678L, "-12,346.00"},
      {1234567.0L, "1,234,600.00"},  // beyond the precision: zeros, not an exponent
      {99999.5L, "100,000.00"},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(Readout(c.value, kPeriod), c.text) << "value " << static_cast<double>(c.value);
  }
}

TEST(FloatToStrFNumber, UsesTheGivenSeparators) {
  const NumberCase cases[] = {
      {2.5L, "2,50"},
      {-2.5L, "-2,50"},
      {12345.678L, "12.346,00"},
      {1234567.0L, "1.234.600,00"},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(Readout(c.value, kComma), c.text) << "value " << static_cast<double>(c.value);
  }
}

// The program runs with the C library's numeric locale set to the user's (Qt sets it at start);
// the digits must not depend on it, whatever separators are asked for.
TEST(FloatToStrFNumber, IgnoresTheCLibrarysNumericLocale) {
  const CommaLocale locale;
  ASSERT_TRUE(locale.Ok()) << "localedef could not make " << CommaLocale::kName;
  setenv("LOCPATH", locale.Dir().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_NUMERIC, CommaLocale::kName), nullptr);
  const struct {
    long double value;
    const FormatSettings& fs;
    std::string text;
  } cases[] = {{0.0L, kComma, "0,00"},          {0.001L, kComma, "0,00"},
               {2.5L, kComma, "2,50"},          {-1234.5L, kComma, "-1.234,50"},
               {0.0L, kPeriod, "0.00"},         {0.004L, kPeriod, "0.00"},
               {-0.001L, kPeriod, "0.00"},      {2.5L, kPeriod, "2.50"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Readout(c.value, c.fs), c.text) << static_cast<double>(c.value);
  }
  EXPECT_EQ(FloatToStr(29.8L, kComma), "29,8");
  EXPECT_EQ(FloatToStrF(0.0L, TFloatFormat::ffFixed, 15, 3, kPeriod), "0.000");
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
}

TEST(FloatToStrFNumber, NonFiniteValuesAreNamed) {
  EXPECT_EQ(Readout(std::numeric_limits<double>::quiet_NaN(), kPeriod), "NAN");
  EXPECT_EQ(Readout(std::numeric_limits<double>::infinity(), kPeriod), "INF");
  EXPECT_EQ(Readout(-std::numeric_limits<double>::infinity(), kPeriod), "-INF");
}

TEST(FloatToStrFFixed, HasNoGrouping) {
  EXPECT_EQ(FloatToStrF(12345.678L, TFloatFormat::ffFixed, 5, 2, kPeriod), "12346.00");
  EXPECT_EQ(FloatToStrF(1234567.0L, TFloatFormat::ffFixed, 5, 2, kPeriod), "1234600.00");
}

}  // namespace
