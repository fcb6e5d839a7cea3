#include "Manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "FileIo.h"

#ifndef KX_PROGRAM_VERSION
#define KX_PROGRAM_VERSION "unknown"
#endif

namespace {

using Json = nlohmann::ordered_json;

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::string ManifestJson(const Manifest& m) {
  Json lost = Json::array();
  for (const LostFrames& l : m.Lost) lost.push_back(Json{{"first", l.First}, {"count", l.Count}, {"cause", l.Cause}});
  Json j{
      {"program", "kestrix-ain"},
      {"version", KX_PROGRAM_VERSION},
      {"host", HostName()},
      {"state", m.State},
      {"file", m.File},
      {"format", m.Format},
      {"run", m.Shape.Run},
      {"started", IsoUtc(m.Shape.Started)},
      {"ended", m.Ended.empty() ? Json(nullptr) : Json(m.Ended)},
      {"adapter", m.Shape.Adapter},
      {"channels", m.Shape.ChannelCount},
      {"channel_list", m.Shape.ChannelList},
      {"scan_rate", m.Shape.ScanRate},
      {"scans_per_frame", m.Shape.ScansPerFrame},
      {"range", m.Shape.InputRange},
      {"frames_taken", m.FramesTaken},
      {"frames_written", m.FramesWritten},
      {"frames_lost", lost},
      {"end_reason", m.EndReason.empty() ? Json(nullptr) : Json(m.EndReason)},
      {"failure", m.Failure.empty() ? Json(nullptr) : Json(m.Failure)},
      {"bytes", m.Bytes},
      {"events_file", m.EventsFile.empty() ? Json(nullptr) : Json(m.EventsFile)},
      {"events", m.Events},
  };
  if (m.EffectiveRate && m.Shape.ScanRate > 0) {
    j["effective_rate"] = *m.EffectiveRate;
    j["effective_rate_ppm"] = std::round((*m.EffectiveRate / m.Shape.ScanRate - 1.0) * 1e6 * 10) / 10;
  } else {
    j["effective_rate"] = nullptr;
    j["effective_rate_ppm"] = nullptr;
  }
  j["sha256"] = m.Sha256;
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool ParseManifest(const std::string& text, Manifest& m, std::string& error) {
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "manifest is not JSON";
    return false;
  }
  try {
    m.State = j.at("state").get<std::string>();
    m.File = j.at("file").get<std::string>();
    m.Format = j.at("format").get<std::string>();
    m.Shape.Run = j.at("run").get<uint64_t>();
    m.Shape.ChannelCount = j.at("channels").get<int32_t>();
    m.Shape.ScanRate = j.at("scan_rate").get<double>();
    m.Shape.ScansPerFrame = j.at("scans_per_frame").get<int32_t>();
    m.FramesTaken = j.at("frames_taken").get<uint64_t>();
    m.FramesWritten = j.at("frames_written").get<uint64_t>();
    m.Lost.clear();
    for (const Json& l : j.at("frames_lost"))
      m.Lost.push_back({l.at("first").get<uint64_t>(), l.at("count").get<uint64_t>(), l.at("cause").get<std::string>()});
    m.Bytes = j.at("bytes").get<uint64_t>();
    m.Sha256 = j.at("sha256").get<std::string>();
    if (j.contains("failure") && j["failure"].is_string()) m.Failure = j["failure"].get<std::string>();
  } catch (const Json::exception&) {
    error = "manifest lacks a field or has one of the wrong kind";
    return false;
  }
  if (m.Shape.ChannelCount <= 0 || m.Shape.ScansPerFrame <= 0) {
    error = "manifest gives no shape for the frames";
    return false;
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folder + "/." + name + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string why;
  bool ok = WriteAll(fd, text.data(), text.size(), why);
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    why = std::strerror(errno);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0 && ok) {
    ok = false;
    why = std::strerror(errno);
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    why = std::strerror(errno);
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    error = "writing " + path + " failed: " + why;
    return false;
  }
  // The rename itself is durable once the folder is synced.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}
