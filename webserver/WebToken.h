// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The token that lets a monitor page drive the run: kept in a file readable by its owner only,
// made with a new random token when it does not exist.
#include <string>

struct WebTokenLoad {
  bool ok = false;
  bool created = false;  // the file was made now
  std::string token;
  std::string why;  // for !ok: one sentence, without the path
};

// Reads the token in `path` (its first line, spaces trimmed), or makes the file (mode 0600) with
// a new 128-bit token in hexadecimal. Refused: a file others may read or write (the token would
// not be a secret), a file that is not a regular file, or one whose token is empty or longer
// than 256 bytes.
WebTokenLoad LoadOrMakeWebToken(const std::string& path);

// Whether `given` is `expected`, in a time that does not depend on where they differ.
bool WebTokenMatches(const std::string& expected, const std::string& given);
