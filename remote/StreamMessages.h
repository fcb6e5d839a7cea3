// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The frame stream's messages, as a subscriber sees them (the README documents them for
// client writers). Every message is multipart; its first part is the topic, so a subscriber
// can filter by prefix:
//   "frame": [topic, header JSON, samples]  samples: float32 little-endian, scan after scan,
//            channels in channel-list order (scans x channels values)
//   "run":   [topic, JSON]                  {"event":"start",...} or {"event":"end",...}
//   "event": [topic, JSON]                  {"run":1,"events":[...]}: a frame's events, after it
// Pure functions: no socket, no thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "FrameEvents.h"
#include "RunShape.h"

inline constexpr const char* kFrameTopic = "frame";
inline constexpr const char* kRunTopic = "run";
inline constexpr const char* kEventTopic = "event";
// Every topic the stream publishes, and only those: a subscription that is no prefix of one of
// them matches nothing and is not kept (SubscriberWire.h). A new topic is added here.
inline constexpr const char* kStreamTopics[] = {kFrameTopic, kRunTopic, kEventTopic};

// "reason" of a run that ended by Stop (or by the window closing).
inline constexpr const char* kEndedByStop = "Stop";

// The run's number is its shape's.
std::string RunStartJson(const RunShape& shape, int64_t timeNs);
// `endReason`: the log line that says why the run ended, "" when by Stop.
std::string RunEndJson(uint64_t run, uint64_t framesPublished, uint64_t framesDropped,
                       const std::string& endReason, int64_t timeNs);
std::string FrameHeaderJson(const RunShape& shape, uint64_t frame, int64_t firstScan, int32_t scans,
                            int64_t timeNs);

// One frame's events: {"run":1,"events":[{"scan":...,"time_ns":...,"source":"limit1",
// "kind":"rising","level":2.5,"value":2.53,"label":""},...]}; a mark's level is null.
std::string EventsJson(uint64_t run, std::span<const FrameEvent> events);

// `count` values as float32 little-endian into `out` (4 x count bytes).
void ToFloat32Le(const double* values, size_t count, void* out);

