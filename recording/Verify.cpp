// SPDX-License-Identifier: GPL-3.0-or-later
#include "Verify.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>

#include "FileIo.h"
#include "Manifest.h"
#include "Sha256.h"
#include "WavLayout.h"

namespace {

// Far above any manifest a run writes (each lost range is one short line), and a bound on
// what a link to a device or a huge file can make --verify read into memory.
constexpr uint64_t kManifestLimit = 16 << 20;
// A CSV's header line: "scan" and a few characters per channel.
constexpr uint64_t kCsvHeaderLimit = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadManifest(const std::string& path, std::string& text, std::string& why) {
  uint64_t size = 0;
  const Fd fd(OpenRegularFile(path, size, why));
  if (fd.get() < 0) return false;
  // One byte past the limit tells a file that grew since it was opened.
  text.resize(static_cast<size_t>(std::min(size, kManifestLimit) + 1));
  const int64_t got = ReadAt(fd.get(), 0, text.data(), text.size());
  if (got < 0) {
    why = std::strerror(errno);
    return false;
  }
  if (static_cast<uint64_t>(got) > kManifestLimit) {
    why = "larger than 16 MiB";
    return false;
  }
  text.resize(static_cast<size_t>(got));
  return true;
}

// The CSV header line this program writes for `channels`, newline included.
std::string CsvHeader(int32_t channels) {
  std::string header = "scan";
  for (int32_t c = 0; c < channels; ++c) header += ",ch" + std::to_string(c);
  return header + '\n';
}

std::string Hex(const std::string& bytes) {
  Sha256 sha;
  sha.Add(bytes.data(), bytes.size());
  return sha.Hex();
}

// What the WAV's header says against what the manifest says: empty when they agree, else the
// first thing that differs, named. Older manifests lack the header's digest and the bytes
// after the data; their format facts are checked all the same.
std::string WavHeaderDiffers(int fd, uint64_t fileSize, const WavLayout& wav, const Manifest& m) {
  const std::string prefix = "header differs from the manifest: ";
  if (!wav.HasFormat) return prefix + "no fmt chunk before the data";
  const std::string format = SampleFormatName(wav.FormatTag, wav.BitsPerSample);
  const std::string expected = m.SampleFormat.empty() ? "32-bit float" : m.SampleFormat;
  if (format != expected) return prefix + "sample format " + format + ", manifest " + expected;
  if (wav.Channels != static_cast<uint32_t>(m.Shape.ChannelCount))
    return prefix + "channels " + std::to_string(wav.Channels) + ", manifest " + std::to_string(m.Shape.ChannelCount);
  const long rate = std::lround(m.Shape.ScanRate);
  if (wav.SampleRate != static_cast<uint64_t>(rate))
    return prefix + "sample rate " + std::to_string(wav.SampleRate) + ", manifest " + std::to_string(rate);
  const uint64_t align = static_cast<uint64_t>(m.Shape.ChannelCount) * 4;
  if (wav.BlockAlign != align)
    return prefix + "block align " + std::to_string(wav.BlockAlign) + ", manifest's shape " + std::to_string(align);
  if (m.State == "recording") return {};  // the header is rewritten until the run ends
  std::string why;
  if (m.Layout.HeaderBytes) {
    if (wav.DataBegin != *m.Layout.HeaderBytes)
      return prefix + std::to_string(wav.DataBegin) + " bytes before the samples, manifest " +
             std::to_string(*m.Layout.HeaderBytes);
    // Its text (LIST/INFO), its PEAK chunk, its sizes: anything else a reader may show or use.
    Sha256 header;
    if (!HashRange(fd, 0, wav.DataBegin, header, why)) return "cannot read: " + why;
    if (header.Hex() != m.Layout.HeaderSha256) return prefix + "SHA-256 of the bytes before the samples";
  }
  // What follows the samples the header declares: nothing in this program's files, unless the
  // manifest says otherwise. A file cut short has nothing there, and is told by its frames.
  // (A declared size past the file's end, even one that would overflow, leaves nothing after.)
  const uint64_t end = wav.DataDeclared >= fileSize ? fileSize : wav.DataBegin + wav.DataDeclared + (wav.DataDeclared & 1);
  const uint64_t after = fileSize > end ? fileSize - end : 0;
  const uint64_t expectedAfter = m.Layout.AfterDataBytes.value_or(0);
  if (after != expectedAfter)
    return std::to_string(after) + " bytes after the data, manifest " + std::to_string(expectedAfter);
  if (after > 0) {
    Sha256 tail;
    if (!HashRange(fd, end, fileSize, tail, why) || tail.Hex() != m.Layout.AfterDataSha256)
      return "the " + std::to_string(after) + " bytes after the data differ from the manifest's";
  }
  return {};
}

// How many of the run's frames the file holds, given the scans it holds: frames are
// ScansPerFrame scans each, but for the last, which may be short (a replay's source seldom
// ends on a frame's boundary), so `written` scans make up every frame written.
uint64_t FramesHeld(uint64_t scans, uint64_t written, const Manifest& m) {
  const uint64_t perFrame = static_cast<uint64_t>(m.Shape.ScansPerFrame);
  if (scans >= written) return m.FramesWritten + (scans - written) / perFrame;
  return std::min(scans / perFrame, m.FramesWritten > 0 ? m.FramesWritten - 1 : 0);
}

Verdict Verify(const std::string& path, const std::string& name) {
  Verdict v;
  auto say = [&](const std::string& what) {
    v.Line = name + ": " + what;
    return v;
  };
  std::string why;
  uint64_t fileSize = 0;
  const Fd file(OpenRegularFile(path, fileSize, why));
  if (file.get() < 0) return say(why == "not a regular file" ? why : "cannot read: " + why);
  std::string text;
  if (!ReadManifest(path + kManifestSuffix, text, why)) return say("no manifest (" + name + kManifestSuffix + ": " + why + ")");
  Manifest m;
  if (!ParseManifest(text, m, why)) return say(why);
  if (m.File != name) return say("the manifest is of another file (" + m.File + ")");

  // The sample data as the file holds it: all of it, or as far as the header claims; hashed a
  // block at a time, so a file of any size costs the same memory.
  Sha256 sha;
  uint64_t scans = 0;  // whole scans in the data
  const uint64_t perFrame = static_cast<uint64_t>(m.Shape.ScansPerFrame);
  if (m.Format == "csv") {
    std::string head(static_cast<size_t>(std::min(fileSize, kCsvHeaderLimit)), '\0');
    const int64_t got = ReadAt(file.get(), 0, head.data(), head.size());
    if (got < 0) return say("cannot read: " + std::string(std::strerror(errno)));
    head.resize(static_cast<size_t>(got));
    const size_t newline = head.find('\n');
    if (newline == std::string::npos) return say("no header line");
    head.resize(newline + 1);
    const bool same = m.Layout.HeaderBytes ? head.size() == *m.Layout.HeaderBytes && Hex(head) == m.Layout.HeaderSha256
                                           : head == CsvHeader(m.Shape.ChannelCount);
    if (!same) {
      head.pop_back();
      if (head.size() > 120) head = head.substr(0, 120) + "...";
      return say("header line differs from the manifest: " + head);
    }
    if (!HashRange(file.get(), head.size(), fileSize, sha, why,
                   [&](const char* data, size_t size) { scans += static_cast<uint64_t>(std::count(data, data + size, '\n')); }))
      return say("cannot read: " + why);
  } else {
    WavLayout wav;
    if (!ReadWavLayout(file.get(), fileSize, wav, why)) return say(why);
    if (const std::string differs = WavHeaderDiffers(file.get(), fileSize, wav, m); !differs.empty()) return say(differs);
    const uint64_t scanBytes = static_cast<uint64_t>(m.Shape.ChannelCount) * 4;
    const uint64_t present = fileSize - wav.DataBegin;
    // A run still recording has a header behind its data: its whole frames are what counts.
    const uint64_t size = m.State == "recording" ? present - present % (scanBytes * perFrame) : std::min(wav.DataDeclared, present);
    if (m.State != "recording" && !HashRange(file.get(), wav.DataBegin, wav.DataBegin + size, sha, why))
      return say("cannot read: " + why);
    scans = size / scanBytes;
  }
  if (m.State == "recording") return say("not closed: " + std::to_string(scans / perFrame) + " whole frames");
  const bool sumOk = sha.Hex() == m.Sha256;
  // Older manifests do not count scans: a matching checksum says the data is all that was
  // written, short last frame or not.
  const uint64_t whole = m.FramesWritten > UINT64_MAX / perFrame ? UINT64_MAX : m.FramesWritten * perFrame;
  const uint64_t written = m.ScansWritten ? *m.ScansWritten : sumOk ? scans : whole;
  const uint64_t frames = FramesHeld(scans, written, m);
  uint64_t lost = 0;
  for (const LostFrames& l : m.Lost) lost += l.Count;
  std::string line = m.State + ", " + std::to_string(frames) + " frames, ";
  line += lost == 0 ? "none lost" : std::to_string(lost) + " lost in the run";
  // A failed recording verifies too when the file holds exactly what its manifest says.
  bool ok = sumOk;
  if (frames < m.FramesWritten) {
    line += ", " + std::to_string(m.FramesWritten - frames) + " of them missing";
    ok = false;
  } else if (frames > m.FramesWritten) {
    line += ", " + std::to_string(frames - m.FramesWritten) + " frames more than written";
    ok = false;
  }
  line += sumOk ? ", checksum matches" : ", checksum differs";
  if (m.State == "failed" && !m.Failure.empty()) line += " (the recording failed: " + m.Failure + ")";
  v.Ok = ok;
  return say(line);
}

}  // namespace

Verdict VerifyRecording(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  try {
    return Verify(path, name);
  } catch (const std::exception& e) {
    // One bad file never ends the others' checking.
    return {false, name + ": cannot verify: " + e.what()};
  }
}
