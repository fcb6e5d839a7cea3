#include "ControlProtocol.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace {

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
}

ParsedRequest Refuse(std::string why) { return {std::nullopt, std::move(why)}; }
ParsedRequest Accept(ControlRequest::Kind kind, std::string name = {}) {
  return {ControlRequest{kind, std::move(name)}, {}};
}

std::string Dump(const nlohmann::json& j) {
  // Every string we put in is valid UTF-8 (requests are checked); replace rather than throw
  // should a file path on disk not be.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1Fu, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0Fu, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07u, min = 0x10000;
    } else {
      return false;  // a continuation byte first, or 0xF8..0xFF
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and values past Unicode's end are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string RecordNameProblem(std::string_view name) {
  if (name.empty()) return "record needs a file name, or off";
  if (name.find('\0') != std::string_view::npos) return "file name contains NUL";
  if (name.find('/') != std::string_view::npos) return "file name must not contain '/'";
  if (name.find("..") != std::string_view::npos) return "file name must not contain '..'";
  // A name goes into the log as one line; a line break would forge a second one.
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return "file name contains a control character";
  if (name.size() > kMaxRecordNameBytes) return "file name longer than 255 bytes";
  if (!EndsWithNoCase(name, ".wav") && !EndsWithNoCase(name, ".csv"))
    return "file name must end in .wav or .csv";
  return {};
}

ParsedRequest ParseControlRequest(std::string_view message) {
  if (message.empty()) return Refuse("empty request");
  if (message.size() > kMaxControlRequestBytes)
    return Refuse("request too long: " + std::to_string(message.size()) + " bytes, at most 4096");
  if (!IsValidUtf8(message)) return Refuse("request is not valid UTF-8");
  // A line ending is tolerated, for clients that send lines.
  if (message.ends_with('\n')) message.remove_suffix(1);
  if (message.ends_with('\r')) message.remove_suffix(1);

  const size_t space = message.find(' ');
  const std::string_view word = message.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? std::string_view{} : message.substr(space + 1);
  const bool hasArgument = space != std::string_view::npos;
  using Kind = ControlRequest::Kind;
  if (word == "run" || word == "stop" || word == "status") {
    if (hasArgument) return Refuse(std::string(word) + " takes no argument");
    return Accept(word == "run" ? Kind::Run : word == "stop" ? Kind::Stop : Kind::Status);
  }
  if (word == "record") {
    if (rest == "off") return Accept(Kind::RecordOff);
    if (std::string why = RecordNameProblem(rest); !why.empty()) return Refuse(std::move(why));
    return Accept(Kind::Record, std::string(rest));
  }
  return Refuse("unknown command; known: run, stop, status, record NAME, record off");
}

std::string OkReply(std::string_view command) {
  return Dump({{"ok", true}, {"command", command}});
}

std::string ErrorReply(std::string_view error) { return Dump({{"ok", false}, {"error", error}}); }

std::string RecordReply(const std::string& name, const std::string& target) {
  nlohmann::json j{{"ok", true}, {"command", "record"}};
  if (name.empty()) {
    j["record"] = nullptr;
  } else {
    j["record"] = name;
    j["target"] = target;
  }
  return Dump(j);
}

std::string StatusReply(const ControlStatus& s) {
  using nlohmann::json;
  json j{{"ok", true}, {"command", "status"}, {"running", s.Running}};
  switch (s.RunSource) {
    case ControlStatus::Source::None: j["source"] = nullptr; break;
    case ControlStatus::Source::Board: j["source"] = "board"; break;
    case ControlStatus::Source::Simulation: j["source"] = "simulation"; break;
  }
  j["frames"] = s.Frames;
  j["chart_frames_skipped"] = s.ChartFramesSkipped;
  j["last_update_interval_ms"] = s.LastUpdateIntervalMs ? json(*s.LastUpdateIntervalMs) : json(nullptr);
  if (s.Recording) {
    const auto& r = *s.Recording;
    j["recording"] = {{"target", r.Target},
                      {"path", r.Path.empty() ? json(nullptr) : json(r.Path)},
                      {"frames_written", r.FramesWritten},
                      {"frames_lost", r.FramesLost}};
  } else {
    j["recording"] = nullptr;
  }
  if (s.Streaming) {
    const auto& t = *s.Streaming;
    j["streaming"] = {{"endpoint", t.Endpoint},
                      {"frames_published", t.FramesPublished},
                      {"frames_dropped", t.FramesDropped}};
  } else {
    j["streaming"] = nullptr;
  }
  return Dump(j);
}
