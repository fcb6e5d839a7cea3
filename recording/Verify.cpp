#include "Verify.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Manifest.h"
#include "Sha256.h"

namespace {

bool ReadAll(const std::string& path, std::string& bytes, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}
uint64_t Le64(const std::string& b, size_t at) {
  return Le32(b, at) | (static_cast<uint64_t>(Le32(b, at + 4)) << 32);
}

// The data chunk of a RIFF or RF64 WAV: where its bytes begin, and how many the header claims
// (RF64: from the ds64 chunk). False when the file is no WAV this program writes.
bool FindWavData(const std::string& b, size_t& begin, uint64_t& declared, std::string& why) {
  if (b.size() < 12 || (b.compare(0, 4, "RIFF") != 0 && b.compare(0, 4, "RF64") != 0) || b.compare(8, 4, "WAVE") != 0) {
    why = "not a WAV file";
    return false;
  }
  uint64_t ds64Data = 0;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string id = b.substr(at, 4);
    uint64_t size = Le32(b, at + 4);
    if (id == "ds64" && at + 8 + 16 <= b.size()) ds64Data = Le64(b, at + 8 + 8);
    if (id == "data") {
      begin = at + 8;
      declared = size == 0xFFFFFFFFu ? ds64Data : size;
      return true;
    }
    at += 8 + size + (size & 1);
  }
  why = "no data chunk";
  return false;
}

}  // namespace

Verdict VerifyRecording(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  Verdict v;
  auto say = [&](const std::string& what) {
    v.Line = name + ": " + what;
    return v;
  };
  std::string bytes;
  std::string why;
  if (!ReadAll(path, bytes, why)) return say("cannot read: " + why);
  std::string text;
  if (!ReadAll(path + kManifestSuffix, text, why)) return say("no manifest (" + name + kManifestSuffix + ": " + why + ")");
  Manifest m;
  if (!ParseManifest(text, m, why)) return say(why);
  if (m.File != name) return say("the manifest is of another file (" + m.File + ")");

  // The sample data as the file holds it: all of it, or as far as the header claims.
  size_t begin = 0;
  uint64_t size = 0;
  const uint64_t frameBytes = m.Format == "csv" ? 0 : uint64_t(m.Shape.ChannelCount) * 4 * uint64_t(m.Shape.ScansPerFrame);
  uint64_t frames = 0;
  if (m.Format == "csv") {
    const size_t header = bytes.find('\n');
    if (header == std::string::npos) return say("no header line");
    begin = header + 1;
    size = bytes.size() - begin;
    uint64_t rows = 0;
    for (size_t i = begin; i < bytes.size(); ++i) rows += bytes[i] == '\n' ? 1 : 0;
    frames = rows / static_cast<uint64_t>(m.Shape.ScansPerFrame);
  } else {
    uint64_t declared = 0;
    if (!FindWavData(bytes, begin, declared, why)) return say(why);
    const uint64_t present = bytes.size() - begin;
    size = m.State == "recording" ? present - present % frameBytes : std::min(declared, present);
    frames = size / frameBytes;
  }
  if (m.State == "recording") {
    v.Ok = false;
    return say("not closed: " + std::to_string(frames) + " whole frames");
  }
  Sha256 sha;
  sha.Add(bytes.data() + begin, size);
  const bool sumOk = sha.Hex() == m.Sha256;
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
