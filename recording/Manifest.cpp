// SPDX-License-Identifier: GPL-3.0-or-later
#include "Manifest.h"

#include <unistd.h>

#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>

#ifndef KX_PROGRAM_VERSION
// Turns a Manifest into JSON text and reads such text back, checking it as it goes. ManifestJson
// writes every key on each call, with null where a value is unknown, so the set of keys stays the
// same from the first manifest of a run to the last. ParseManifest takes the fields through small
// helpers that throw FieldError at the first bad one, and turns that into its error line. It reads
// only part of what is written: host, adapter, range, events and the effective rate, among others,
// are not read back. Later checks rest on counts read earlier, so the order of reading matters.
#define KX_PROGRAM_VERSION "unknown"
#endif

namespace {

using Json = nlohmann::ordered_json;

std::string HostName() {
  // Zeroed, and one byte longer than the length passed below, so the name ends in a null even when
  // gethostname cuts it short.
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
  // Both keys are written either way: null when no rate was measured or there is no positive
  // nominal rate to compare it with.
  if (m.EffectiveRate && m.Shape.ScanRate > 0) {
    j["effective_rate"] = *m.EffectiveRate;
    j["effective_rate_ppm"] = EffectiveRatePpm(*m.EffectiveRate, m.Shape.ScanRate);
  } else {
    j["effective_rate"] = nullptr;
    j["effective_rate_ppm"] = nullptr;
  }
  j["sha256"] = m.Sha256;
  // Null keeps an unknown count apart from a real 0, and OptionalCount reads it back as no value.
  auto count = [](const std::optional<uint64_t>& n) { return n ? Json(*n) : Json(nullptr); };
  auto text = [](const std::string& t) { return t.empty() ? Json(nullptr) : Json(t); };
  j["scans_written"] = count(m.ScansWritten);
  j["sample_format"] = text(m.SampleFormat);
  j["header_bytes"] = count(m.Layout.HeaderBytes);
  j["header_sha256"] = text(m.Layout.HeaderSha256);
  j["after_data_bytes"] = count(m.Layout.AfterDataBytes);
  j["after_data_sha256"] = text(m.Layout.AfterDataSha256);
  // Bytes that are not valid UTF-8, which a file name may hold, are replaced; by default dump
  // would throw on them.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

// Reads a manifest's fields strictly: a count is a JSON integer within its range, never a
// fraction rounded nor a large number wrapped into a small one. Each throws the line to show.
struct FieldError {
  // The whole message; ParseManifest hands it on unchanged as its error.
  std::string Line;
};

// A key that is present but null passes here, and the caller's type check refuses it. The
// reference points into `j`, so it must not outlive it.
const Json& Field(const Json& j, const char* key) {
  if (!j.contains(key)) throw FieldError{std::string("manifest lacks ") + key};
  return j.at(key);
}

// The parser stores whole numbers from 0 up as unsigned, negative ones as signed, and those too
// big for 64 bits as floating point. So 3.0 and 1e3 are "not a whole number", while -1 is "out of
// range".
uint64_t Count(const Json& v, const char* key, uint64_t low = 0, uint64_t high = UINT64_MAX) {
  if (!v.is_number_integer()) {
    throw FieldError{std::string("manifest's ") + key + " is not a whole number: " +
                     v.dump(-1, ' ', false, Json::error_handler_t::replace)};
  }
  // The unsigned test comes first, because get<uint64_t>() would turn -1 into a huge count that
  // passes the default limits.
  if (!v.is_number_unsigned() || v.get<uint64_t>() < low || v.get<uint64_t>() > high)
    throw FieldError{std::string("manifest's ") + key + " is out of range: " + v.dump()};
  return v.get<uint64_t>();
}

// A missing key and a null both give no value, but a value of the wrong kind still throws.
std::optional<uint64_t> OptionalCount(const Json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return Count(j.at(key), key);
}

std::string Text(const Json& v, const char* key) {
  if (!v.is_string()) throw FieldError{std::string("manifest's ") + key + " is not text"};
  return v.get<std::string>();
}

std::string OptionalText(const Json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return {};
  return Text(j.at(key), key);
}

// One of `allowed`, else the field is named.
std::string Choice(const Json& j, const char* key, std::initializer_list<const char*> allowed) {
  const std::string value = Text(Field(j, key), key);
  for (const char* a : allowed)
    if (value == a) return value;
  throw FieldError{std::string("manifest's ") + key + " is not one this program writes: " + value};
}

// Empty passes, since the optional digests may be absent; a caller that needs one must check for
// that itself. Capital hex digits are refused.
std::string Digest(const std::string& value, const char* key) {
  if (value.empty()) return value;
  if (value.size() != 64 || value.find_first_not_of("0123456789abcdef") != std::string::npos)
    throw FieldError{std::string("manifest's ") + key + " is not a SHA-256"};
  return value;
}

}  // namespace

bool ParseManifest(const std::string& text, Manifest& m, std::string& error) {
  // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "manifest is not JSON";
    return false;
  }
  try {
    // Lost is appended to below, so ranges from an earlier use of `m` must go first. After a
    // failure `m` holds whatever was read up to then.
    m = {};
    m.State = Choice(j, "state", {"recording", "complete", "failed"});
    m.File = Text(Field(j, "file"), "file");
    m.Format = Choice(j, "format", {"wav", "csv"});
    m.Shape.Run = Count(Field(j, "run"), "run");
    // A WAV's header holds at most 65535 channels; a board has far fewer.
    m.Shape.ChannelCount = static_cast<int32_t>(Count(Field(j, "channels"), "channels", 1, 65535));
    const Json& rate = Field(j, "scan_rate");
    if (!rate.is_number()) throw FieldError{"manifest's scan_rate is not a number: " + rate.dump()};
    // Unlike the counts, the rate may be a fraction, such as 1000.5.
    if (!(rate.get<double>() > 0) || rate.get<double>() > INT32_MAX)
      throw FieldError{"manifest's scan_rate is out of range: " + rate.dump()};
    m.Shape.ScanRate = rate.get<double>();
    m.Shape.ScansPerFrame = static_cast<int32_t>(Count(Field(j, "scans_per_frame"), "scans_per_frame", 1, INT32_MAX));
    m.FramesTaken = Count(Field(j, "frames_taken"), "frames_taken");
    m.FramesWritten = Count(Field(j, "frames_written"), "frames_written");
    const Json& lost = Field(j, "frames_lost");
    if (!lost.is_array()) throw FieldError{"manifest's frames_lost is not a list"};
    // Never exceeds FramesTaken, so the subtraction below cannot wrap. With 10 frames taken,
    // ranges of 4 and 5 leave 1, and a further range of 2 is refused.
    uint64_t lostTotal = 0;
    for (const Json& l : lost) {
      if (!l.is_object()) throw FieldError{"manifest's frames_lost holds something other than ranges"};
      const uint64_t count = Count(Field(l, "count"), "count");
      m.Lost.push_back({Count(Field(l, "first"), "first"), count, Text(Field(l, "cause"), "cause")});
      // Lost frames are among the frames taken: more, or a sum that wraps, is no count at all.
      if (count > m.FramesTaken - lostTotal)
        throw FieldError{"manifest's frames_lost count more frames than frames_taken"};
      lostTotal += count;
    }
    m.Bytes = Count(Field(j, "bytes"), "bytes");
    m.Sha256 = Digest(Text(Field(j, "sha256"), "sha256"), "sha256");
    if (m.Sha256.empty()) throw FieldError{"manifest's sha256 is not a SHA-256"};
    m.Failure = OptionalText(j, "failure");
    m.ScansWritten = OptionalCount(j, "scans_written");
    // Every frame but a short last one is whole: between one scan a frame and all of them.
    const uint64_t perFrame = static_cast<uint64_t>(m.Shape.ScansPerFrame);
    // With 4 frames of 100 scans, 4 to 400 pass; with no frames, only 0 does. The division keeps
    // the product from overflowing, and the upper limit is skipped where it would. perFrame is at
    // least 1, as Count checked above.
    if (m.ScansWritten && (*m.ScansWritten < m.FramesWritten ||
                           (m.FramesWritten <= UINT64_MAX / perFrame && *m.ScansWritten > m.FramesWritten * perFrame)))
      throw FieldError{"manifest's scans_written is out of range: " + std::to_string(*m.ScansWritten)};
    m.SampleFormat = OptionalText(j, "sample_format");
    m.Layout.HeaderBytes = OptionalCount(j, "header_bytes");
    m.Layout.HeaderSha256 = Digest(OptionalText(j, "header_sha256"), "header_sha256");
    m.Layout.AfterDataBytes = OptionalCount(j, "after_data_bytes");
    m.Layout.AfterDataSha256 = Digest(OptionalText(j, "after_data_sha256"), "after_data_sha256");
    // Each pair must be wholly there or wholly absent. A part of 0 bytes still needs its digest,
    // because a size of 0 counts as given.
    if (m.Layout.HeaderBytes.has_value() != !m.Layout.HeaderSha256.empty() ||
        m.Layout.AfterDataBytes.has_value() != !m.Layout.AfterDataSha256.empty())
      throw FieldError{"manifest gives a part's size without its SHA-256, or the other way round"};
  } catch (const FieldError& e) {
    error = e.Line;
    return false;
  } catch (const Json::exception&) {
    // Catches what the JSON library itself throws, so none of its exceptions reach the caller.
    error = "manifest lacks a field or has one of the wrong kind";
    return false;
  }
  return true;
}
