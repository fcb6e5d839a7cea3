// SPDX-License-Identifier: GPL-3.0-or-later
#include "StreamMessages.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;  // the fields in the order the messages document

// A whole number as one ("34375", as the README shows it), any other value as the shortest
// text that reads back as the same double ("0.5").
Json Number(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15)
    return static_cast<int64_t>(value);
  return value;
}

// The fields every message about a run's shape repeats.
void AddShape(Json& j, const RunShape& shape) {
  j["channels"] = shape.ChannelCount;
  j["scan_rate"] = Number(shape.ScanRate);
  j["unit"] = "V";
  j["format"] = "float32le";
}

std::string Dump(const Json& j) {
  // Our own texts are UTF-8; replace rather than throw should one not be.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string RunStartJson(const RunShape& shape, int64_t timeNs) {
  Json j{{"event", "start"}, {"run", shape.Run}};
  AddShape(j, shape);
  j["scans_per_frame"] = shape.ScansPerFrame;
  j["channel_list"] = shape.ChannelList;
  j["range"] = shape.InputRange;
  if (!shape.Replayed.empty()) {
    j["source"] = "replay";
    j["file"] = shape.Replayed;
  }
  j["time_ns"] = timeNs;
  return Dump(j);
}

std::string RunEndJson(uint64_t run, uint64_t framesPublished, uint64_t framesDropped,
                       const std::string& endReason, int64_t timeNs) {
  return Dump(Json{{"event", "end"},
                   {"run", run},
                   {"frames", framesPublished},
                   {"dropped", framesDropped},
                   {"reason", endReason.empty() ? kEndedByStop : endReason},
                   {"time_ns", timeNs}});
}

std::string FrameHeaderJson(const RunShape& shape, uint64_t frame, int64_t firstScan, int32_t scans,
                            int64_t timeNs) {
  Json j{{"run", shape.Run}, {"frame", frame}, {"first_scan", firstScan}, {"scans", scans}};
  AddShape(j, shape);
  j["time_ns"] = timeNs;
  return Dump(j);
}

namespace {

void AppendInteger(std::string& out, int64_t value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The shortest text that reads back as the same double; null for none.
void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace

// Written by hand: a frame of the demo board's signal has 30 events, and a JSON document of
// 30 objects built field by field cost the stream's thread more than the frames themselves.
// Only a label, rare and from outside, goes through the JSON library to be escaped.
std::string EventsJson(uint64_t run, std::span<const FrameEvent> events) {
  std::string out;
  out.reserve(32 + events.size() * 128);
  out += "{\"run\":";
  AppendInteger(out, static_cast<int64_t>(run));
  out += ",\"events\":[";
  for (size_t i = 0; i < events.size(); ++i) {
    const FrameEvent& e = events[i];
    out += i == 0 ? "{\"scan\":" : ",{\"scan\":";
    AppendInteger(out, e.Scan);
    out += ",\"time_ns\":";
    AppendInteger(out, e.TimeNs);
    out += ",\"source\":\"";
    out += EventSourceName(e.Source);
    out += "\",\"kind\":\"";
    out += EventKindName(e.Kind);
    out += "\",\"level\":";
    AppendDouble(out, e.Level);
    out += ",\"value\":";
    AppendDouble(out, e.Value);
    out += ",\"label\":";
    out += e.Label.empty() ? std::string("\"\"") : Dump(Json(e.Label));
    out += '}';
  }
  out += "]}";
  return out;
}

void ToFloat32Le(const double* values, size_t count, void* out) {
  auto* bytes = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(values[i]));
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    std::memcpy(bytes + 4 * i, &bits, 4);
  }
}
