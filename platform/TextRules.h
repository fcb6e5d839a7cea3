// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Rules for text that comes from outside (a request, a command line) and may reach the log.
// Pure functions over UTF-8 bytes; no Qt.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence that starts at text[at] (1 to 4), its code point
// in `codePoint`; 0 when none starts there.
size_t Utf8SequenceAt(std::string_view text, size_t at, uint32_t& codePoint);

// True when `text` is well-formed UTF-8: no overlong forms, no UTF-16 surrogates, nothing past
// U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Empty when `text` may be shown as part of one log line; otherwise what it holds that may
// not: a control character (C0, DEL, C1), a line or paragraph separator (which a text view
// breaks the line at, so a second line could be forged), or a bidirectional control (which
// reorders what is shown, so "a\u202Evaw.csv" would read as a .wav). Bytes that are not part
// of valid UTF-8 are left to IsValidUtf8 and not judged here.
std::string_view UnsafeTextProblem(std::string_view text);

inline constexpr size_t kMaxMarkLabelBytes = 200;

// Empty when `label` may label a mark: 1 to kMaxMarkLabelBytes bytes of valid UTF-8, nothing
// that may not be shown in one log line (UnsafeTextProblem). Otherwise why not. One rule for a
// script's `mark` and for the marks a replayed recording's events file brings back.
std::string MarkLabelProblem(std::string_view label);

// True when `text` ends with `suffix`, ASCII letters in either case (a file name's ".wav").
bool EndsWithNoCase(std::string_view text, std::string_view suffix);

// A recording's file name, one rule for the recorder, the command line and the control socket.
// A recording never overwrites a file: when its name is taken it is numbered name-2.wav ...
// name-100000.wav (the recorder tries no further), and every numbered form must still fit in a
// file name of Linux file systems.
inline constexpr int kMaxRecordCandidates = 100000;
inline constexpr size_t kMaxFileNameBytes = 255;
inline constexpr size_t kMaxRecordNumberSuffixBytes = [] {  // "-100000"
  size_t bytes = 1;
  for (int n = kMaxRecordCandidates; n > 0; n /= 10) ++bytes;
  return bytes;
}();
inline constexpr size_t kMaxRecordNameBytes = kMaxFileNameBytes - kMaxRecordNumberSuffixBytes;

// True when `name` ends in ".wav" or ".csv" (any case): it says the recording's format.
bool HasRecordExtension(std::string_view name);
// The name a recording of `name` gets: `name` when HasRecordExtension, else `name` + ".wav".
std::string WithRecordExtension(std::string_view name);
