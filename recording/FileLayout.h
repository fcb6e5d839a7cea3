// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <optional>
#include <string>

// The bytes of a closed recording around its samples, as its manifest records them, so that
// --verify notices a header or a tail changed while the samples stayed: the header (a WAV's
// chunks before the samples, a CSV's header line) and what follows the samples (WAV).
struct FileLayout {
  std::optional<uint64_t> HeaderBytes;
  std::string HeaderSha256;
  std::optional<uint64_t> AfterDataBytes;
  std::string AfterDataSha256;
};
