// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <string>

// Where a WAV's parts lie (RIFF, or RF64 with its ds64 chunk) and what its fmt chunk says:
// what decides how the samples read back. Read with the file's first bytes only, so a
// recording of any size costs the same.
struct WavLayout {
  uint64_t DataBegin = 0;     // the first sample byte; everything before it is the header
  uint64_t DataDeclared = 0;  // sample bytes the header claims (RF64: from ds64)
  bool HasFormat = false;     // a fmt chunk came before the data
  uint16_t FormatTag = 0;     // 1 PCM, 3 IEEE float; an extensible fmt's sub-format
  uint16_t Channels = 0;
  uint32_t SampleRate = 0;
  uint16_t BlockAlign = 0;
  uint16_t BitsPerSample = 0;
};

// The header must end within this many bytes: this program's are well under 1 KiB.
inline constexpr uint64_t kWavHeaderLimit = 1 << 20;

// Reads the layout of the WAV open as `fd`, `size` bytes long; false with why in `error`
// ("not a WAV file", "no data chunk") when it is no WAV this program writes.
bool ReadWavLayout(int fd, uint64_t size, WavLayout& layout, std::string& error);

// "32-bit float", "16-bit PCM"...: a sample format as a person reads it.
std::string SampleFormatName(uint16_t formatTag, uint16_t bitsPerSample);
