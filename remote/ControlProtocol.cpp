// SPDX-License-Identifier: GPL-3.0-or-later
#include "ControlProtocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace {

// Turns one text message into either a request or the reason it is refused, and builds the JSON
// replies. Parsing checks the whole message first, then splits it at the first space and matches
// the command word; each branch checks its own argument. Nothing is carried out here and no state
// is kept between calls: the caller acts on the parsed request and picks the reply. Replies are
// serialized through one helper, so they share the same format.
ParsedRequest Refuse(std::string why) { return {std::nullopt, std::move(why)}; }
// The command's extra fields (frame, speed, on) keep their defaults here; the branches that need
// one set it on the returned request, which is sure to be present.
ParsedRequest Accept(ControlRequest::Kind kind, std::string name = {}) {
  return {ControlRequest{kind, std::move(name)}, {}};
}

std::string Dump(const nlohmann::json& j) {
  // Every string we put in is valid UTF-8 (requests are checked); replace rather than throw
  // should a file path on disk not be.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Returns the first rule the name breaks, or an empty string when it may be used.
std::string RecordNameProblem(std::string_view name) {
  if (name.empty()) return "record needs a file name, or off";
  if (name.find('\0') != std::string_view::npos) return "file name contains NUL";
  if (name.find('/') != std::string_view::npos) return "file name must not contain '/'";
  if (name.find("..") != std::string_view::npos) return "file name must not contain '..'";
  // A name goes into the log as one line: nothing in it may forge another or disguise itself.
  if (const std::string_view unsafe = UnsafeTextProblem(name); !unsafe.empty())
    return "file name contains " + std::string(unsafe);
  if (name.size() > kMaxRecordNameBytes)
    return "file name longer than " + std::to_string(kMaxRecordNameBytes) +
           " bytes: numbered as name-2 ... name-" + std::to_string(kMaxRecordCandidates) +
           " it must stay within " + std::to_string(kMaxFileNameBytes);
  if (!HasRecordExtension(name))
    return "file name must end in .wav or .csv";
  return {};
}

ParsedRequest ParseControlRequest(std::string_view message) {
  if (message.empty()) return Refuse("empty request");
  // Measured before the line ending is taken off, so the ending counts towards the limit.
  if (message.size() > kMaxControlRequestBytes)
    return Refuse("request too long: " + std::to_string(message.size()) + " bytes, at most 4096");
  if (!IsValidUtf8(message)) return Refuse("request is not valid UTF-8");
  // A line ending is tolerated, for clients that send lines.
  if (message.ends_with('\n')) message.remove_suffix(1);
  // Must follow the '\n' test: "run\r\n" becomes "run\r", then "run". In the other order the '\r'
  // would stay. One of each is removed at most.
  if (message.ends_with('\r')) message.remove_suffix(1);

  const size_t space = message.find(' ');
  const std::string_view word = message.substr(0, space);
  // Without the npos test, space + 1 would wrap to 0 and a bare word would become its own
  // argument. Later spaces stay in the argument: "mark valve open" gives "valve open".
  const std::string_view rest = space == std::string_view::npos ? std::string_view{} : message.substr(space + 1);
  // Tests for the space, not for text after it, so "run " with nothing behind the space is refused
  // too.
  const bool hasArgument = space != std::string_view::npos;
  using Kind = ControlRequest::Kind;
  if (word == "run" || word == "stop" || word == "status") {
    if (hasArgument) return Refuse(std::string(word) + " takes no argument");
    return Accept(word == "run" ? Kind::Run : word == "stop" ? Kind::Stop : Kind::Status);
  }
  if (word == "record") {
    // Has to come before the name check, which would refuse "off" for lacking an extension.
    if (rest == "off") return Accept(Kind::RecordOff);
    if (std::string why = RecordNameProblem(rest); !why.empty()) return Refuse(std::move(why));
    return Accept(Kind::Record, std::string(rest));
  }
  if (word == "mark") {
    // The same rule as the marks a replayed events file brings back (TextRules).
    if (std::string why = MarkLabelProblem(rest); !why.empty()) return Refuse(std::move(why));
    return Accept(Kind::Mark, std::string(rest));
  }
  // A replay's transport.
  if (word == "play" || word == "pause") {
    if (hasArgument) return Refuse(std::string(word) + " takes no argument");
    return Accept(word == "play" ? Kind::Play : Kind::Pause);
  }
  if (word == "seek") {
    uint64_t frame = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), frame);
    // from_chars stops at the first character it cannot use, so the end must be compared: "12x"
    // parses as 12 but is refused. "-1" and a number too large for 64 bits fail as well. Whether
    // the replay has such a frame is not checked here.
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size())
      return Refuse("seek needs a frame number (0, 1, 2...)");
    ParsedRequest parsed = Accept(Kind::Seek);
    parsed.request->frame = frame;
    return parsed;
  }
  if (word == "speed") {
    double speed = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), speed);
    // Both "max" and 0 are passed on as 0, meaning as fast as possible. The range test is written
    // as a negation so that "nan", which from_chars accepts, is refused: every comparison with it
    // is false.
    if (rest == "max") speed = 0;
    else if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() ||
             !(speed == 0 || (speed >= 0.25 && speed <= 16)))
      return Refuse("speed needs a factor from 0.25 to 16, or max (or 0) for as fast as possible");
    ParsedRequest parsed = Accept(Kind::Speed);
    parsed.request->speed = speed;
    return parsed;
  }
  if (word == "loop") {
    if (rest != "on" && rest != "off") return Refuse("loop needs on or off");
    ParsedRequest parsed = Accept(Kind::Loop);
    parsed.request->on = rest == "on";
    return parsed;
  }
  // Command words are matched exactly, so "Run" ends up here, as does a message that was nothing
  // but a line ending.
  return Refuse("unknown command; known: run, stop, status, record NAME, record off, mark LABEL, "
                "and when replaying: play, pause, seek FRAME, speed X, loop on|off");
}

std::string OkReply(std::string_view command) {
  // nlohmann reads a braced list of pairs that each start with a string as an object, not as an
  // array.
  return Dump({{"ok", true}, {"command", command}});
}

std::string ErrorReply(std::string_view error) { return Dump({{"ok", false}, {"error", error}}); }

// An empty name means recording is off: "record" is then null and "target" is left out.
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

// A value that is not known is sent as null, so clients find its key either way. The exception is
// "replay", which is present only while replaying.
std::string StatusReply(const ControlStatus& s) {
  using nlohmann::json;
  json j{{"ok", true}, {"command", "status"}, {"running", s.Running}};
  switch (s.Source) {
    case RunSource::None: j["source"] = nullptr; break;
    case RunSource::Board: j["source"] = "board"; break;
    case RunSource::Simulation: j["source"] = "simulation"; break;
    case RunSource::Replay: j["source"] = "replay"; break;
  }
  j["run"] = s.Shape ? json(s.Shape->Run) : json(nullptr);
  // Rounded to tenths: 12.34 becomes 123.4, then 123, then 12.3.
  j["run_seconds"] = s.Shape ? json(std::round(s.RunSeconds * 10) / 10) : json(nullptr);
  // The ppm figure is worked out against the run's nominal ScanRate, so without a positive one
  // both values are null.
  if (s.EffectiveRate && s.Shape && s.Shape->ScanRate > 0) {
    j["effective_rate"] = *s.EffectiveRate;
    j["effective_rate_ppm"] = EffectiveRatePpm(*s.EffectiveRate, s.Shape->ScanRate);
  } else {
    j["effective_rate"] = nullptr;
    j["effective_rate_ppm"] = nullptr;
  }
  j["frames"] = s.Frames;
  j["chart_frames_skipped"] = s.ChartFramesSkipped;
  j["last_update_interval_ms"] = s.LastUpdateIntervalMs ? json(*s.LastUpdateIntervalMs) : json(nullptr);
  // A recording is shown while runs are recorded, and while the file of a run that still
  // records is open after `record off`.
  const bool fileOpen = s.Recorder && s.Recorder->FileOpen;
  if (!s.RecordTarget.empty() || fileOpen) {
    // A target can be set while there is no recorder yet; a default Recording then stands in, as
    // reading the empty optional would be undefined.
    const RunStatus::Recording r = s.Recorder.value_or(RunStatus::Recording{});
    j["recording"] = {{"target", s.RecordTarget},
                      {"path", r.Path.empty() ? json(nullptr) : json(r.Path)},
                      {"frames_written", r.FramesWritten},
                      {"frames_lost", r.FramesLost},
                      {"failure", r.Failure.empty() ? json(nullptr) : json(r.Failure)},
                      {"queue_percent", r.QueuePercent},
                      {"free_disk_bytes", r.FreeDiskBytes ? json(*r.FreeDiskBytes) : json(nullptr)},
                      {"seconds_left", r.SecondsLeft ? json(std::round(*r.SecondsLeft)) : json(nullptr)}};
  } else {
    j["recording"] = nullptr;
  }
  if (s.Events) {
    json events = json::object();
    // The index serves as both enum value and array position, so EventSource must run from 0
    // without gaps, in the order of the counts in Events.
    for (int i = 0; i < kEventSources; ++i)
      events[EventSourceName(static_cast<EventSource>(i))] = (*s.Events)[static_cast<size_t>(i)];
    j["events"] = events;
  } else {
    j["events"] = nullptr;
  }
  if (s.Replaying) {
    const auto& r = *s.Replaying;
    // Position and frames go out as they are; seconds are rounded to tenths and the speed reached
    // to hundredths, so 3.987 is sent as 3.99.
    j["replay"] = {{"file", r.File},
                   {"position", r.Position},
                   {"frames", r.Frames},
                   {"seconds", std::round(r.Seconds * 10) / 10},
                   {"speed", r.Speed},
                   {"speed_reached", r.SpeedReached ? json(std::round(*r.SpeedReached * 100) / 100) : json(nullptr)},
                   {"playing", r.Playing},
                   {"loop", r.Loop}};
  }
  if (s.Stream) {
    const auto& t = *s.Stream;
    j["streaming"] = {{"endpoint", t.Endpoint},
                      {"frames_published", t.FramesPublished},
                      {"frames_dropped", t.FramesDropped},
                      {"subscribers", t.Subscribers}};
  } else {
    j["streaming"] = nullptr;
  }
  return Dump(j);
}
