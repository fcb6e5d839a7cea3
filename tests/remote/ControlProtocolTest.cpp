// SPDX-License-Identifier: GPL-3.0-or-later
// The control requests' rules, without a socket: what is accepted, and the reply each refusal
// gets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ControlProtocol.h"

namespace {

using Kind = ControlRequest::Kind;
using namespace std::string_literals;

// One row of the accepting table: a request as it arrives, and the kind and name that parsing it
// must give.
struct Accepted {
  std::string message;
  Kind kind;
  // Holds the file name of a `record` or the label of a `mark`. It stays empty for the commands
  // without an argument and for `record off`, which is told apart by its kind alone.
  std::string name;
};

// Kind and name are compared exactly, so the table also fixes what parsing leaves alone: upper
// case in the extension, spaces within a name, and a second space after `mark`. Only the first
// space separates command from argument, so "mark  two" gives the label " two".
TEST(ControlProtocol, AcceptsEachCommand) {
  const Accepted cases[] = {
      {"run", Kind::Run, ""},
      {"stop", Kind::Stop, ""},
      {"status", Kind::Status, ""},
      {"status\r\n", Kind::Status, ""},  // a client sending lines
      {"record first.wav", Kind::Record, "first.wav"},
      {"record SECOND.CSV", Kind::Record, "SECOND.CSV"},
      {"record take 1.wav", Kind::Record, "take 1.wav"},
      {"record r\xC3\xA9sultat.csv", Kind::Record, "r\xC3\xA9sultat.csv"},
      {"record .wav", Kind::Record, ".wav"},
      // The longest name whose numbered forms (-2 ... -100000) stay within 255 bytes.
      {"record " + std::string(244, 'n') + ".wav", Kind::Record, std::string(244, 'n') + ".wav"},
      {"record \u6e2c\u5b9a \u2014 \U0001F3B5.csv", Kind::Record, "\u6e2c\u5b9a \u2014 \U0001F3B5.csv"},
      {"record off", Kind::RecordOff, ""},
      {"mark x", Kind::Mark, "x"},
      {"mark stimulus on, \"dose\" 2", Kind::Mark, "stimulus on, \"dose\" 2"},
      {"mark  two spaces kept", Kind::Mark, " two spaces kept"},
      {"mark " + std::string(200, 'm'), Kind::Mark, std::string(200, 'm')},
  };
  for (const Accepted& c : cases) {
    const ParsedRequest p = ParseControlRequest(c.message);
    // Stops the test here on a refusal, since the lines below dereference the request; the
    // parser's error is printed to tell why.
    ASSERT_TRUE(p.request) << c.message << ": " << p.error;
    EXPECT_EQ(p.request->kind, c.kind) << c.message;
    EXPECT_EQ(p.request->name, c.name) << c.message;
  }
}

// Each row pairs a message with a fragment of the error it must give. Where a message breaks two
// rules, the row fixes which one is named: "../first.wav" has both '/' and '..', and the slash
// must be reported.
TEST(ControlProtocol, RefusesEachBadRequestNamingTheProblem) {
  // The rows with a NUL need the s suffix: a plain literal would end at the NUL, and "status\0"
  // would become the valid request "status". Lengths sit just past the limits: 7 + 4090 + 4 = 4101
  // bytes against 4096 for a request, and 245 + 4 = 249 against 248 for a file name.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty request"},
      {std::string(5 * 1024, 'a'), "request too long: 5120 bytes, at most 4096"},
      {"record " + std::string(4090, 'a') + ".wav", "request too long"},
      {std::string(4096, 'a'), "unknown command"},  // 4 KiB itself is not too long
      {"\xFF\xFE", "not valid UTF-8"},
      {"record a\xC3.wav", "not valid UTF-8"},         // cut short
      {"record \xC0\xAF.wav", "not valid UTF-8"},      // an overlong '/'
      {"record \xED\xA0\x80.wav", "not valid UTF-8"},  // a UTF-16 surrogate
      {"record \xF4\x90\x80\x80.wav", "not valid UTF-8"},  // past U+10FFFF
      {"launch", "unknown command"},
      {"RUN", "unknown command"},
      {" run", "unknown command"},
      {"status\0"s, "unknown command"},
      {"run now", "run takes no argument"},
      {"stop ", "stop takes no argument"},
      {"record", "record needs a file name, or off"},
      {"record ", "record needs a file name, or off"},
      {"record dir/first.wav", "must not contain '/'"},
      {"record /etc/cron.d/x.wav", "must not contain '/'"},
      {"record ../first.wav", "must not contain '/'"},
      {"record ...wav", "must not contain '..'"},
      {"record a..b.csv", "must not contain '..'"},
      {"record a\0.wav"s, "contains NUL"},
      {"record a\nRemote: run.wav", "control character"},
      {"record a\tb.wav", "control character"},
      // Shown in the log, a name must not forge a line nor disguise itself.
      {"record a\u0085Remote: run.wav", "contains a control character"},  // C1 NEL
      {"record a\u009b.wav", "contains a control character"},
      {"record a\x7f.wav", "contains a control character"},
      {"record a\u2028Acquisition stopped.wav", "contains a line or paragraph separator"},
      {"record a\u2029b.wav", "contains a line or paragraph separator"},
      {"record a\u202Evaw.csv", "contains a bidirectional control"},  // shown as "avsc.wav"
      {"record a\u202Ab.wav", "contains a bidirectional control"},
      {"record a\u2066b\u2069.wav", "contains a bidirectional control"},
      {"record " + std::string(245, 'n') + ".wav", "longer than 248 bytes"},
      {"record " + std::string(251, 'n') + ".wav", "longer than 248 bytes"},
      {"record first.txt", "must end in .wav or .csv"},
      {"record first.wav.sh", "must end in .wav or .csv"},
      {"record wav", "must end in .wav or .csv"},
      {"record OFF", "must end in .wav or .csv"},
      {"mark", "mark needs a label"},
      {"mark ", "mark needs a label"},
      {"mark " + std::string(201, 'm'), "label longer than 200 bytes"},
      {"mark a\nRemote: stop", "label contains a control character"},
      {"mark a\u202Eb", "label contains a bidirectional control"},
      {"mark \xC3", "not valid UTF-8"},
  };
  for (const auto& [message, why] : cases) {
    const ParsedRequest p = ParseControlRequest(message);
    // A failure here doesn't end the loop, so one run shows every row that is wrongly accepted.
    // The message is cut to 40 bytes because some rows are thousands long.
    EXPECT_FALSE(p.request) << message.substr(0, 40);
    EXPECT_NE(p.error.find(why), std::string::npos) << message.substr(0, 40) << " -> " << p.error;
    // The reply carries the reason as valid JSON.
    const auto reply = nlohmann::json::parse(ErrorReply(p.error));
    EXPECT_EQ(reply["ok"], false);
    // Parsing throws on malformed JSON and undoes the escapes, so equality shows that quotes and
    // other special characters in the error survive the trip.
    EXPECT_EQ(reply["error"], p.error);
  }
}

// One status object is changed step by step and turned into JSON after each step. Later steps rely
// on what earlier ones left in it, so their order matters.
TEST(ControlProtocol, StatusReplyHoldsEveryFieldAndNullsForWhatIsAbsent) {
  ControlStatus s;
  auto empty = nlohmann::json::parse(StatusReply(s));
  EXPECT_EQ(empty["ok"], true);
  EXPECT_EQ(empty["running"], false);
  EXPECT_TRUE(empty["source"].is_null());
  EXPECT_TRUE(empty["run"].is_null());
  EXPECT_TRUE(empty["run_seconds"].is_null());
  EXPECT_TRUE(empty["effective_rate"].is_null());
  EXPECT_EQ(empty["frames"], 0);
  EXPECT_EQ(empty["chart_frames_skipped"], 0);
  EXPECT_TRUE(empty["last_update_interval_ms"].is_null());
  EXPECT_TRUE(empty["recording"].is_null());
  EXPECT_TRUE(empty["streaming"].is_null());
  EXPECT_TRUE(empty["events"].is_null());

  s.Running = true;
  s.Source = RunSource::Board;
  s.Shape = RunShape{};
  s.Shape->Run = 7;
  // Larger than 32 bits can hold (4294967295), so a frame count narrowed on its way to the reply
  // would show.
  s.Frames = 12345678901ull;
  s.ChartFramesSkipped = 3;
  s.LastUpdateIntervalMs = 29.8;
  s.RecordTarget = "rec/first.wav";
  // Filled by position, so reordering the struct's fields would shift these values. The empty
  // string is the failure, expected as null, and 4321.4 seconds left are expected as the whole
  // number 4321.
  s.Recorder = RunStatus::Recording{true, "rec/first-2.wav", 4096, 100, 2, "", 12, 5'000'000'000, 4321.4};
  s.Stream = RunStatus::Streaming{"tcp://127.0.0.1:5556", true, 7, 99, 1, 3};
  s.Shape->ScanRate = 34375;
  s.RunSeconds = 12.345;
  s.EffectiveRate = 34375.412;
  auto full = nlohmann::json::parse(StatusReply(s));
  EXPECT_EQ(full["source"], "board");
  EXPECT_EQ(full["run"], 7);
  EXPECT_EQ(full["frames"], 12345678901ull);
  EXPECT_EQ(full["last_update_interval_ms"], 29.8);
  // Compares the whole object, so a key added to the reply's recording part must be added here
  // too; the order of keys doesn't matter.
  EXPECT_EQ(full["recording"],
            nlohmann::json({{"target", "rec/first.wav"}, {"path", "rec/first-2.wav"},
                            {"frames_written", 100}, {"frames_lost", 2}, {"failure", nullptr},
                            {"queue_percent", 12}, {"free_disk_bytes", 5'000'000'000}, {"seconds_left", 4321}}));
  // The run's health: its time, and its pace by the host's clock against the nominal rate.
  EXPECT_EQ(full["run_seconds"], 12.3);
  EXPECT_EQ(full["effective_rate"], 34375.412);
  // (34375.412 - 34375) / 34375 is 11.985 millionths, given to one decimal as 12.0. The effective
  // rate itself keeps its decimals.
  EXPECT_EQ(full["effective_rate_ppm"], 12.0);
  EXPECT_EQ(full["streaming"]["subscribers"], 3);
  EXPECT_EQ(full["streaming"]["endpoint"], "tcp://127.0.0.1:5556");
  EXPECT_EQ(full["streaming"]["frames_dropped"], 1);
  // Indexed by event source: the first three counts belong to the limits, the last to marks.
  s.Events = std::array<uint64_t, kEventSources>{10, 11, 12, 2};
  EXPECT_EQ(nlohmann::json::parse(StatusReply(s))["events"],
            nlohmann::json({{"limit1", 10}, {"limit2", 11}, {"limit3", 12}, {"mark", 2}}));

  // `record off` while a file is still written: shown until that file is closed.
  s.RecordTarget.clear();
  EXPECT_EQ(nlohmann::json::parse(StatusReply(s))["recording"]["path"], "rec/first-2.wav");

  s.Source = RunSource::Simulation;
  s.Recorder->FileOpen = false;  // between runs no file is open
  s.Recorder->Path.clear();
  // With neither a target nor an open file, the whole recording entry is null, not an object of
  // nulls.
  EXPECT_TRUE(nlohmann::json::parse(StatusReply(s))["recording"].is_null());
  s.RecordTarget = "rec/next.wav";  // but later runs are recorded
  auto between = nlohmann::json::parse(StatusReply(s));
  EXPECT_EQ(between["source"], "simulation");
  EXPECT_EQ(between["recording"]["target"], "rec/next.wav");
  // A target alone brings the object back, with a null path until there is a file.
  EXPECT_TRUE(between["recording"]["path"].is_null());

  // A replay: where it stands, and the speed it reached when there is one to tell.
  s.Source = RunSource::Replay;
  // The empty optional is the speed reached, expected as null while the requested speed of 16 is
  // still given.
  s.Replaying = ControlStatus::Replay{"take.wav", 10, 40, 1.2, 16, std::nullopt, true, false};
  auto replay = nlohmann::json::parse(StatusReply(s))["replay"];
  EXPECT_EQ(replay, nlohmann::json({{"file", "take.wav"}, {"position", 10}, {"frames", 40}, {"seconds", 1.2},
                                    {"speed", 16}, {"speed_reached", nullptr}, {"playing", true}, {"loop", false}}));
  // Rounded to two decimals, where run_seconds above keeps one.
  s.Replaying->SpeedReached = 11.4567;
  EXPECT_EQ(nlohmann::json::parse(StatusReply(s))["replay"]["speed_reached"], 11.46);
}

TEST(ControlProtocol, RecordReplyNamesTheTargetOrOff) {
  EXPECT_EQ(nlohmann::json::parse(RecordReply("a.wav", "rec/a.wav")),
            nlohmann::json({{"ok", true}, {"command", "record"}, {"record", "a.wav"}, {"target", "rec/a.wav"}}));
  // An empty name, which is what parsing `record off` yields, is answered with a null record.
  EXPECT_TRUE(nlohmann::json::parse(RecordReply("", ""))["record"].is_null());
}

}  // namespace
