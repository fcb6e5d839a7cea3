#include "StreamMessages.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// The shortest text that reads back as the same double ("34375", "0.5").
std::string Number(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// The fields every message about a run's shape repeats.
std::string ShapeFields(const StreamRun& shape) {
  return "\"channels\":" + std::to_string(shape.ChannelCount) +
         ",\"scan_rate\":" + Number(shape.ScanRate) + ",\"unit\":\"V\",\"format\":\"float32le\"";
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string RunStartJson(uint64_t run, const StreamRun& shape, int64_t timeNs) {
  std::string list;
  for (const uint32_t input : shape.ChannelList) list += (list.empty() ? "" : ",") + std::to_string(input);
  return "{\"event\":\"start\",\"run\":" + std::to_string(run) + "," + ShapeFields(shape) +
         ",\"scans_per_frame\":" + std::to_string(shape.ScansPerFrame) + ",\"channel_list\":[" + list +
         "],\"range\":" + JsonString(shape.InputRange) + ",\"time_ns\":" + std::to_string(timeNs) + "}";
}

std::string RunEndJson(uint64_t run, uint64_t framesPublished, uint64_t framesDropped,
                       const std::string& endReason, int64_t timeNs) {
  return "{\"event\":\"end\",\"run\":" + std::to_string(run) +
         ",\"frames\":" + std::to_string(framesPublished) + ",\"dropped\":" + std::to_string(framesDropped) +
         ",\"reason\":" + JsonString(endReason.empty() ? kEndedByStop : endReason) +
         ",\"time_ns\":" + std::to_string(timeNs) + "}";
}

std::string FrameHeaderJson(uint64_t run, uint64_t frame, int64_t firstScan, int32_t scans,
                            const StreamRun& shape, int64_t timeNs) {
  return "{\"run\":" + std::to_string(run) + ",\"frame\":" + std::to_string(frame) +
         ",\"first_scan\":" + std::to_string(firstScan) + ",\"scans\":" + std::to_string(scans) + "," +
         ShapeFields(shape) + ",\"time_ns\":" + std::to_string(timeNs) + "}";
}

void ToFloat32Le(const double* values, size_t count, void* out) {
  auto* bytes = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(values[i]));
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    std::memcpy(bytes + 4 * i, &bits, 4);
  }
}
