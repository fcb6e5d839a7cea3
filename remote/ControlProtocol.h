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
  enum class Kind { Run, Stop, Status, Record, RecordOff, Mark };
  Kind kind = Kind::Status;
  std::string name;  // Record: the validated file name; Mark: the validated label
};

// A request, or why it was refused (`error` then names the problem for the reply).
struct ParsedRequest {
  std::optional<ControlRequest> request;
  std::string error;
};

inline constexpr size_t kMaxControlRequestBytes = 4096;
// A file name's limit on Linux file systems. A recorded name is numbered when the file exists
// (name-2.wav ... name-100000.wav), and every numbered form must fit too.
inline constexpr size_t kMaxFileNameBytes = 255;
inline constexpr size_t kMaxRecordNumberSuffixBytes = 7;  // "-100000"
inline constexpr size_t kMaxRecordNameBytes = kMaxFileNameBytes - kMaxRecordNumberSuffixBytes;

inline constexpr size_t kMaxMarkLabelBytes = 200;

ParsedRequest ParseControlRequest(std::string_view message);

// Empty when `label` may label a mark: 1 to kMaxMarkLabelBytes bytes of UTF-8, nothing that
// may not be shown in one log line (UnsafeTextProblem). Otherwise why not.
std::string MarkLabelProblem(std::string_view label);

// Empty when `name` may be recorded to: a plain file name ending in .wav or .csv (any case),
// without '/', "..", NUL, control characters, line separators or bidirectional controls (it
// is shown in the log), at most kMaxRecordNameBytes. Otherwise why not.
std::string RecordNameProblem(std::string_view name);

// What `status` reports: the run's status, and where later runs record ("" when they are not
// recorded). Filled from thread-safe sources only.
struct ControlStatus : RunStatus {
  std::string RecordTarget;
};

// Replies, each one JSON object on one line.
std::string OkReply(std::string_view command);
std::string ErrorReply(std::string_view error);
std::string RecordReply(const std::string& name, const std::string& target);  // name empty: off
std::string StatusReply(const ControlStatus& status);
