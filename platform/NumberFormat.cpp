// SPDX-License-Identifier: GPL-3.0-or-later
#include "NumberFormat.h"

#include <QLocale>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Decimal digits of |value| rounded to `significant` digits, and the decimal exponent of the
// first digit: |value| ~ 0.D1D2... x 10^(exponent + 1).
struct Digits {
  std::string digits;
  int exponent = 0;
};

Digits Round(long double value, int significant) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.*Le", significant - 1, std::fabs(value));
  Digits d;
  const char* p = buf;
  for (; *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') d.digits += *p;
  }
  d.exponent = std::atoi(p + 1);
  return d;
}

// True for an empty string too, which Fixed needs when it writes no decimals.
bool AllZero(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

std::string Grouped(const std::string& integer, const std::string& separator) {
  std::string out;
  const size_t n = integer.size();
  for (size_t i = 0; i < n; ++i) {
    // Counts from the right: "1234567" gets a separator where 6 and then 3 digits remain. Without
    // the test on i, "123" would start with one.
    if (i > 0 && (n - i) % 3 == 0) out += separator;
    out += integer[i];
  }
  return out;
}

std::string NonFinite(long double value) {
  // Tested first because a NaN compares false with 0 and would come out as "INF".
  if (std::isnan(value)) return "NAN";
  return value < 0 ? "-INF" : "INF";
}

std::string General(long double value, int precision, const FormatSettings& fs) {
  if (!std::isfinite(value)) return NonFinite(value);
  if (value == 0) return "0";
  precision = std::clamp(precision, 1, 18);
  Digits d = Round(value, precision);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  const std::string sign = value < 0 ? "-" : "";
  const int e = d.exponent;
  // Uses the rounded exponent, so 999.9 at 3 digits becomes "1E3".
  if (e < -5 || e >= precision) {
    std::string out = sign + d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += fs.DecimalSeparator + d.digits.substr(1);
    return out + "E" + (e < 0 ? "-" : "") + std::to_string(std::abs(e));
  }
  if (e < 0) return sign + "0" + fs.DecimalSeparator + std::string(-e - 1, '0') + d.digits;
  std::string integer = d.digits.substr(0, std::min<size_t>(d.digits.size(), e + 1));
  // Puts back zeros that were stripped or lie beyond the precision: 1200 arrives as "12" with
  // exponent 3 and needs two.
  integer.append(static_cast<size_t>(e + 1) - integer.size(), '0');
  const std::string fraction = d.digits.size() > static_cast<size_t>(e + 1) ? d.digits.substr(e + 1) : "";
  return sign + integer + (fraction.empty() ? "" : fs.DecimalSeparator + fraction);
}

std::string Fixed(long double value, int precision, int digits, bool grouped,
                  const FormatSettings& fs) {
  if (!std::isfinite(value)) return NonFinite(value);
  precision = std::clamp(precision, 1, 18);
  digits = std::clamp(digits, 0, 18);
  // Digits beyond the precision are written as zeros: a readout of a large value stays a plain
  // number ("1,234,600.00"), never an exponent.
  std::string integer;
  std::string fraction;
  const int e = value == 0 ? 0 : Round(value, precision).exponent;
  // Digits to keep so that the value is rounded only once, at whichever limit comes first. 1234567
  // at precision 4 with 2 decimals keeps 4 and gives 1235000.00; 0.0456 at precision 3 with 2
  // decimals keeps 1 and gives 0.05.
  const int keep = std::min(precision, e + 1 + digits);
  if (value == 0 || keep < 1) {
    // Nothing of the value survives at `precision`, or it rounds at the last decimal place.
    // to_chars, unlike printf, writes a period whatever the C library's numeric locale is.
    char buf[64];
    // The value is below 1 here, so the text fits the buffer. It can still round up: 0.006 with 2
    // decimals gives "0.01".
    const auto written =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed, digits);
    std::string text(buf, written.ptr);
    const size_t dot = text.find('.');
    integer = text.substr(0, dot);
    fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  } else {
    const Digits d = Round(value, keep);
    // Taken from this second rounding, which may carry: 9.996 with 2 decimals becomes "100" with
    // two digits before the point, and the padding below completes "10.00".
    const int pointAt = d.exponent + 1;  // digits before the decimal point
    std::string all = d.digits;
    if (pointAt <= 0) {
      integer = "0";
      fraction = std::string(-pointAt, '0') + all;
    } else {
      if (static_cast<int>(all.size()) < pointAt) all.append(pointAt - all.size(), '0');
      integer = all.substr(0, pointAt);
      fraction = all.substr(pointAt);
    }
    if (static_cast<int>(fraction.size()) < digits) fraction.append(digits - fraction.size(), '0');
    fraction.resize(digits);
  }
  // A negative value that rounds away loses its sign: -0.004 with 2 decimals is "0.00".
  const bool negative = value < 0 && !(AllZero(integer) && AllZero(fraction));
  std::string out = negative ? "-" : "";
  out += grouped ? Grouped(integer, fs.ThousandSeparator) : integer;
  if (digits > 0) out += fs.DecimalSeparator + fraction;
  return out;
}

}  // namespace

const FormatSettings& SystemFormatSettings() {
  // Initialised on first use, safely from several threads; a later change of locale is not picked
  // up.
  static const FormatSettings settings = [] {
    const QLocale locale = QLocale::system();
    FormatSettings fs;
    fs.DecimalSeparator = locale.decimalPoint().toStdString();
    fs.ThousandSeparator = locale.groupSeparator().toStdString();
    return fs;
  }();
  return settings;
}

std::string IntToStr(int64_t value) { return std::to_string(value); }

std::string FloatToStr(long double value, const FormatSettings& fs) {
  // Fifteen digits hide a double's binary residue: 0.1 + 0.2 prints as 0.3.
  return General(value, 15, fs);
}

std::string FloatToStrF(long double value, TFloatFormat format, int precision, int digits,
                        const FormatSettings& fs) {
  switch (format) {
    case TFloatFormat::ffFixed:
      return Fixed(value, precision, digits, false, fs);
    case TFloatFormat::ffNumber:
      return Fixed(value, precision, digits, true, fs);
    case TFloatFormat::ffGeneral:
      break;
  }
  // `digits` has no effect in this format.
  return General(value, precision, fs);
}
