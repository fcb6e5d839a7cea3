// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The control socket's language: one text request in, one JSON object out. Pure functions, so
// every rule about what is accepted is tested without a socket.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RunStatus.h"
#include "TextRules.h"

struct ControlRequest {
  enum class Kind { Run, Stop, Status, Record, RecordOff, Mark, Seek, Speed, Loop, Play, Pause };
  Kind kind = Kind::Status;
  std::string name;  // Record: the validated file name; Mark: the validated label
  uint64_t frame = 0;   // Seek
  double speed = 0.0;   // Speed: a factor of the file's rate, 0 for as fast as possible
  bool on = false;      // Loop
};

// A request, or why it was refused (`error` then names the problem for the reply).
struct ParsedRequest {
  std::optional<ControlRequest> request;
  std::string error;
};

inline constexpr size_t kMaxControlRequestBytes = 4096;

ParsedRequest ParseControlRequest(std::string_view message);

// Empty when `name` may be recorded to: a plain file name ending in .wav or .csv (any case),
// without '/', "..", NUL, control characters, line separators or bidirectional controls (it
// is shown in the log), at most kMaxRecordNameBytes (TextRules.h). Otherwise why not.
std::string RecordNameProblem(std::string_view name);

// What `status` reports: the run's status, and where later runs record ("" when they are not
// recorded). Filled from thread-safe sources only.
struct ControlStatus : RunStatus {
  std::string RecordTarget;
  // While the program replays a file: which, where it stands and how it plays.
  struct Replay {
    std::string File;
    uint64_t Position = 0;  // the next frame to play
    uint64_t Frames = 0;
    double Seconds = 0;     // the file's length
    double Speed = 1.0;     // 0: as fast as possible
    // How fast it played over the last second or so (below Speed when the frames could not be
    // taken that fast); none outside a run that plays.
    std::optional<double> SpeedReached;
    bool Playing = true;
    bool Loop = false;
  };
  std::optional<Replay> Replaying;
};

// Replies, each one JSON object on one line.
std::string OkReply(std::string_view command);
std::string ErrorReply(std::string_view error);
std::string RecordReply(const std::string& name, const std::string& target);  // name empty: off
std::string StatusReply(const ControlStatus& status);
