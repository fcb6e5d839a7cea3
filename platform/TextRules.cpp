// SPDX-License-Identifier: GPL-3.0-or-later
#include "TextRules.h"

#include <algorithm>
#include <cstddef>


// Decodes UTF-8 and applies the text rules on top of it. One strict decoder feeds two scans: the
// validity check stops at the first malformed sequence, the unsafe-character check steps over it.
// The label rule runs both after its length checks, while the file name rules compare only ASCII
// suffixes. Nothing here keeps state, and the decoder needs an index inside the text.
size_t Utf8SequenceAt(std::string_view text, size_t i, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1Fu, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0Fu, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return 0;  // a continuation byte first, or 0xF8..0xFF
  }
  // With i inside the text the subtraction cannot wrap, and a sequence cut off by the end is
  // refused before the loop reads past it.
  if (text.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 starts as 2, becomes 0x80, then 0x2028.
    cp = (cp << 6) | (d & 0x3Fu);
  }
  // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, so it is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = Utf8SequenceAt(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view UnsafeTextProblem(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = Utf8SequenceAt(text, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    i += len;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return "a control character";
    if (cp == 0x2028 || cp == 0x2029) return "a line or paragraph separator";
    if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
      return "a bidirectional control";
  }
  return {};
}

std::string MarkLabelProblem(std::string_view label) {
  if (label.empty()) return "mark needs a label";
  if (label.size() > kMaxMarkLabelBytes)
    return "label longer than " + std::to_string(kMaxMarkLabelBytes) + " bytes";
  // Has to come before the next check, which steps over malformed bytes without reporting them.
  if (!IsValidUtf8(label)) return "label is not valid UTF-8";
  if (const std::string_view unsafe = UnsafeTextProblem(label); !unsafe.empty())
    return "label contains " + std::string(unsafe);
  return {};
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

bool HasRecordExtension(std::string_view name) {
  return EndsWithNoCase(name, ".wav") || EndsWithNoCase(name, ".csv");
}

std::string WithRecordExtension(std::string_view name) {
  std::string named(name);
  if (!HasRecordExtension(name)) named += ".wav";
  return named;
}
