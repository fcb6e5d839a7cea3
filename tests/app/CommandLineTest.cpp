// SPDX-License-Identifier: GPL-3.0-or-later
// The command line as a pure function: what runs, what exits, and what reaches Qt.
#include <gtest/gtest.h>

#include <tuple>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CommandLine.h"

namespace {

// Qt's options reach QApplication in the one spelling it takes, in the user's order, whichever
// way the user wrote them; the program's own options do not reach Qt.
TEST(CommandLine, RunsWithOurOptionsReadAndQtsPassedOn) {
  struct Case {
    QStringList args;
    bool demo;
    QStringList qt;
  };
  const std::vector<Case> cases = {
      {{}, false, {}},
      {{"--demo"}, true, {}},
      {{"-demo"}, true, {}},
      {{"-platform", "offscreen"}, false, {"-platform", "offscreen"}},
      {{"--platform=offscreen", "--demo"}, true, {"-platform", "offscreen"}},
      {{"-style", "fusion", "-reverse", "--geometry", "800x600+0+0"},
       false,
       {"-style", "fusion", "-reverse", "-geometry", "800x600+0+0"}},
      {{"-plugin", "a", "-display", ":7", "-plugin", "b"},
       false,
       {"-plugin", "a", "-display", ":7", "-plugin", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CommandLine line = ParseCommandLine(QStringList{"kestrix-ain"} + c.args);
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.err.toStdString();
    EXPECT_EQ(line.options.demo, c.demo);
    EXPECT_EQ(line.options.qtArguments, c.qt);
  }
}

// --record and --stream take their value as given, in either spelling; without one, with a
// record path that names a folder, or a record path given twice it is a usage error that says
// why.
TEST(CommandLine, RecordAndStreamTakeAValue) {
  struct Case {
    QStringList args;
    std::string path;      // --record's value; "": no recording
    std::string endpoint;  // --stream's value; "": no stream
    const char* why;       // a usage error: what the message says; nullptr: runs
  };
  const std::vector<Case> cases = {
      {{}, "", "", nullptr},
      {{"--record", "runs/a.wav"}, "runs/a.wav", "", nullptr},
      {{"--record=b.csv", "--demo"}, "b.csv", "", nullptr},
      {{"-record", "c"}, "c", "", nullptr},
      {{"--record", "/d/.e"}, "/d/.e", "", nullptr},
      {{"--record"}, "", "", "Missing value after '--record'."},
      {{"--record="}, "", "", "Missing file name for option 'record'."},
      {{"--record", "runs/"}, "", "", "names a folder, not a file: 'runs/'"},
      {{"--record", "/"}, "", "", "names a folder, not a file: '/'"},
      {{"--record", "runs/."}, "", "", "names a folder"},
      {{"--record", ".."}, "", "", "names a folder"},
      {{"--record", "a.wav", "--record", "b.wav"}, "", "", "Option 'record' given more than once"},
      {{"--record=a.wav", "-record", "a.wav"}, "", "", "Option 'record' given more than once"},
      // The path reaches the log: nothing that forges a line or disguises the name.
      {{"--record", "a\nAcquisition stopped.wav"}, "", "", "contains a control character"},
      {{"--record", QString::fromUtf8("a\u0085b.wav")}, "", "", "contains a control character"},
      {{"--record", QString::fromUtf8("a\u2028Acquisition stopped.wav")}, "", "", "line or paragraph separator"},
      {{"--record", QString::fromUtf8("a\u2029b.wav")}, "", "", "line or paragraph separator"},
      {{"--record", QString::fromUtf8("runs/a\u202Evaw.csv")}, "", "", "bidirectional control"},
      {{"--record", QString::fromUtf8("a\u2066b\u2069.wav")}, "", "", "bidirectional control"},
      {{"--record", QString::fromUtf8("r\u00e9sultat \u6e2c\u5b9a.csv")}, "r\u00e9sultat \u6e2c\u5b9a.csv", "", nullptr},
      // Its numbered names (-2 ... -100000) must fit in 255 bytes, .wav appended or not.
      {{"--record", "d/" + QString(244, 'n') + ".wav"}, "d/" + std::string(244, 'n') + ".wav", "", nullptr},
      {{"--record", QString(244, 'n')}, std::string(244, 'n'), "", nullptr},
      {{"--record", QString(245, 'n') + ".csv"}, "", "", "is 249 bytes; at most 248"},
      {{"--record", QString(245, 'n')}, "", "", "is 249 bytes; at most 248"},
      {{"--stream", "tcp://*:5556"}, "", "tcp://*:5556", nullptr},
      {{"--stream=ipc:///tmp/kx", "--record", "d.wav"}, "d.wav", "ipc:///tmp/kx", nullptr},
      {{"-stream", "tcp://127.0.0.1:5556", "--demo"}, "", "tcp://127.0.0.1:5556", nullptr},
      {{"--stream"}, "", "", "Missing value after '--stream'."},
      {{"--stream="}, "", "", "Missing endpoint for option 'stream'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CommandLine line = ParseCommandLine(QStringList{"kestrix-ain"} + c.args);
    if (c.why != nullptr) {
      EXPECT_EQ(line.action, CommandLine::Action::Exit);
      EXPECT_EQ(line.exitStatus, 2);
      EXPECT_TRUE(line.err.startsWith("kestrix-ain: ")) << line.err.toStdString();
      EXPECT_TRUE(line.err.contains(c.why)) << line.err.toStdString();
      EXPECT_TRUE(line.out.isEmpty());
      continue;
    }
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.err.toStdString();
    EXPECT_EQ(line.options.recordPath, c.path);
    EXPECT_EQ(line.options.streamEndpoint, c.endpoint);
  }
  const QString help = ParseCommandLine({"kestrix-ain", "--help"}).out;
  EXPECT_TRUE(help.contains("--record <PATH>"));
  EXPECT_TRUE(help.contains("--stream <ENDPOINT>"));
}

// The record path's folder is checked as given ("" for the current directory); one that
// cannot take recordings is a usage error naming why, and no other option is checked for it.
TEST(CommandLine, RecordFolderIsCheckedAtStart) {
  std::vector<std::string> asked;
  const FolderCheck check = [&](const std::string& folder) {
    asked.push_back(folder);
    return folder == "none" ? std::string("cannot record to none: No such file or directory") : std::string();
  };
  const std::tuple<QStringList, std::string, const char*> cases[] = {
      {{"--record", "a.wav"}, "", nullptr},
      {{"--record", "runs/a.wav"}, "runs", nullptr},
      {{"--record", "/d/e/f"}, "/d/e", nullptr},
      {{"--record", "none/x.csv"}, "none", "kestrix-ain: cannot record to none: No such file or directory.\n"},
      {{"--demo"}, "", nullptr},
  };
  for (const auto& [args, folder, why] : cases) {
    SCOPED_TRACE(args.join(' ').toStdString());
    asked.clear();
    const CommandLine line = ParseCommandLine(QStringList{"kestrix-ain"} + args, check);
    EXPECT_EQ(asked, args.contains("--record") ? std::vector<std::string>{folder} : std::vector<std::string>{});
    if (why == nullptr) {
      EXPECT_EQ(line.action, CommandLine::Action::Run) << line.err.toStdString();
    } else {
      EXPECT_EQ(line.exitStatus, 2);
      EXPECT_TRUE(line.err.startsWith(why)) << line.err.toStdString();
    }
  }
}

// One endpoint cannot serve both sockets; two wildcard ports are two ports, not the same one.
TEST(CommandLine, StreamAndControlMayNotShareAnEndpoint) {
  const std::tuple<QString, QString, bool> cases[] = {
      {"tcp://127.0.0.1:5556", "tcp://127.0.0.1:5556", false},
      {"tcp://127.0.0.1:5556", "tcp://127.0.0.1:05556", false},  // the same port, written otherwise
      {"ipc:///tmp/kx", "ipc:///tmp/kx", false},
      {"tcp://127.0.0.1:5556", "tcp://127.0.0.1:5557", true},
      {"tcp://127.0.0.1:0", "tcp://127.0.0.1:0", true},
      {"tcp://*:*", "tcp://*:*", true},
      {"ipc://*", "ipc://*", true},
  };
  for (const auto& [stream, control, runs] : cases) {
    SCOPED_TRACE((stream + " " + control).toStdString());
    const CommandLine line = ParseCommandLine({"kestrix-ain", "--stream", stream, "--control", control});
    EXPECT_EQ(line.action == CommandLine::Action::Run, runs) << line.err.toStdString();
    if (!runs) {
      EXPECT_EQ(line.exitStatus, 2);
      EXPECT_TRUE(line.err.contains("name the same endpoint")) << line.err.toStdString();
    }
  }
}

// Arguments reach the options byte for byte, whatever their encoding: bytes that are not
// UTF-8 (Latin-1, a cut-off sequence, an encoded surrogate, an overlong form) survive the
// parser and come back unchanged, and UTF-8 is read as text.
TEST(CommandLine, ArgumentBytesSurviveExactly) {
  const std::vector<std::string> paths = {
      "plain.wav",
      "caf\xc3\xa9/\xf0\x9f\x8e\xb5.csv",  // UTF-8: two and four bytes
      "caf\xe9.wav",                          // Latin-1
      "\xff\xfe\x80",                        // never UTF-8
      "cut\xe2\x82",                          // a sequence cut short
      "\xed\xa0\x80",                        // an encoded surrogate
      "\xc0\xaf",                             // an overlong '/'
      "\xf4\x90\x80\x80",                    // above U+10FFFF
      "\xed\xb2\x80\xc3\xa9",                // escapes next to text
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const QString argument = ArgumentFromBytes(QByteArray::fromStdString(path));
    EXPECT_EQ(BytesFromArgument(argument).toStdString(), path);
    const CommandLine line = ParseCommandLine({"kestrix-ain", "--record", argument});
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.err.toStdString();
    EXPECT_EQ(line.options.recordPath, path);
  }
  EXPECT_EQ(ArgumentFromBytes("caf\xc3\xa9"), QString::fromUtf8("caf\xc3\xa9"));
  // A usage error shows the argument's own bytes again.
  const CommandLine odd = ParseCommandLine({"kestrix-ain", ArgumentFromBytes("\xff\xfe/")});
  EXPECT_TRUE(BytesFromArgument(odd.err).contains("'\xff\xfe/'")) << odd.err.toStdString();
}

// --control takes the endpoint as given (it is checked by binding it); without one it is a
// usage error.
TEST(CommandLine, ControlTakesAnEndpoint) {
  const std::pair<QStringList, std::string> cases[] = {
      {{}, ""},
      {{"--control", "tcp://127.0.0.1:5557"}, "tcp://127.0.0.1:5557"},
      {{"--control=ipc:///tmp/kx", "--demo"}, "ipc:///tmp/kx"},
      {{"-control", "not an endpoint"}, "not an endpoint"},
  };
  for (const auto& [args, endpoint] : cases) {
    const CommandLine line = ParseCommandLine(QStringList{"kestrix-ain"} + args);
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.err.toStdString();
    EXPECT_EQ(line.options.controlEndpoint, endpoint);
  }
  for (const QStringList& args : {QStringList{"--control"}, QStringList{"--control="}}) {
    const CommandLine line = ParseCommandLine(QStringList{"kestrix-ain"} + args);
    EXPECT_EQ(line.exitStatus, 2);
    EXPECT_TRUE(line.err.contains("control")) << line.err.toStdString();
  }
  const QString help = ParseCommandLine({"kestrix-ain", "--help"}).out;
  EXPECT_TRUE(help.contains("--control <ENDPOINT>"));
  EXPECT_TRUE(help.simplified().contains("loopback or a trusted")) << help.toStdString();
}

TEST(CommandLine, WebTakesAnAddressAndAPortOfItsOwn) {
  struct Case {
    QStringList args;
    const char* why;  // null: accepted
    std::string address = {};
    int port = -1;
    std::string token = {};
  };
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{"--web", "8080"}, nullptr, "127.0.0.1", 8080},
      {{"--web=0"}, nullptr, "127.0.0.1", 0},
      {{"--web", "0.0.0.0:8080"}, nullptr, "0.0.0.0", 8080},
      {{"--web", "*:8080"}, nullptr, "*", 8080},
      {{"--web", "localhost:65535"}, nullptr, "127.0.0.1", 65535},
      {{"--web", "[::1]:8080"}, nullptr, "::1", 8080},
      {{"--web", "8080", "--web-token-file", "t"}, nullptr, "127.0.0.1", 8080, "t"},
      {{"--headless", "--demo", "--web", "8080", "--web-token-file", "t"}, nullptr, "127.0.0.1", 8080, "t"},
      {{"--web", "8080", "--stream", "tcp://*:8081", "--control", "tcp://127.0.0.1:8082"}, nullptr, "127.0.0.1", 8080},
      {{"--web", "0", "--stream", "tcp://*:0"}, nullptr, "127.0.0.1", 0},
      {{"--web", "5201"}, "Option 'web' cannot take port 5201: the line server listens there."},
      {{"--web", "127.0.0.1:05201"}, "cannot take port 5201"},
      {{"--web", "8080", "--stream", "tcp://*:8080"}, "Options 'web' and 'stream' name the same port 8080."},
      {{"--web", "8080", "--control", "tcp://127.0.0.1:8080"}, "Options 'web' and 'control' name the same port 8080."},
      {{"--web", "65536"}, "must end in a port from 0 to 65535: '65536'"},
      {{"--web", "-1"}, "must end in a port from 0 to 65535"},
      {{"--web", "+80"}, "must end in a port from 0 to 65535"},
      {{"--web", "127.0.0.1:"}, "must end in a port from 0 to 65535"},
      {{"--web", ""}, "must end in a port from 0 to 65535"},
      {{"--web", "example.org:80"}, "must be [ADDRESS:]PORT"},
      {{"--web", "::1:80"}, "must be [ADDRESS:]PORT"},
      {{"--web", "[127.0.0.1]:80"}, "must put an IPv6 address in brackets"},
      {{"--web", "1", "--web", "2"}, "Option 'web' given more than once."},
      {{"--web-token-file", "t"}, "Option 'web-token-file' needs 'web'"},
      {{"--web", "8080", "--web-token-file", ""}, "Missing file name for option 'web-token-file'."},
      {{"--verify", "--web", "8080", "a.wav"}, "Options 'web' and 'verify'"},
      // Without the token a page only watches: it starts nothing.
      {{"--headless", "--demo", "--web", "8080"}, "nothing would ever run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CommandLine line = ParseCommandLine(QStringList{"kestrix-ain"} + c.args);
    if (c.why != nullptr) {
      EXPECT_EQ(line.exitStatus, 2);
      EXPECT_TRUE(line.err.section('\n', 0, 0).contains(c.why)) << line.err.toStdString();
      continue;
    }
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.err.toStdString();
    EXPECT_EQ(line.options.webAddress, c.address);
    EXPECT_EQ(line.options.webPort, c.port);
    EXPECT_EQ(line.options.webTokenFile, c.token);
  }
}

}  // namespace

namespace {

// --hysteresis takes volts, 0 or more; anything else is a usage error before anything starts.
TEST(CommandLine, HysteresisTakesVoltsZeroOrMore) {
  struct Case {
    QStringList args;
    std::optional<double> volts;  // as parsed; none: the default
    bool runs;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, true},
      {{"--hysteresis", "0"}, 0.0, true},
      {{"--hysteresis=0.25"}, 0.25, true},
      {{"--hysteresis", "2e-3"}, 0.002, true},
      {{"--hysteresis", "-0.1"}, std::nullopt, false},
      {{"--hysteresis", "volts"}, std::nullopt, false},
      {{"--hysteresis", "inf"}, std::nullopt, false},
      {{"--hysteresis", "nan"}, std::nullopt, false},
      {{"--hysteresis", "1e999"}, std::nullopt, false},
      {{"--hysteresis", ""}, std::nullopt, false},
      {{"--hysteresis", "0.1", "--hysteresis", "0.2"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CommandLine line = ParseCommandLine(QStringList{"kestrix-ain"} + c.args);
    if (!c.runs) {
      EXPECT_EQ(line.action, CommandLine::Action::Exit);
      EXPECT_EQ(line.exitStatus, 2);
      EXPECT_TRUE(line.err.contains("hysteresis")) << line.err.toStdString();
      continue;
    }
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.err.toStdString();
    EXPECT_EQ(line.options.hysteresis, c.volts);
  }
}

}  // namespace

namespace {

// --verify takes the files that follow; files without it, or it without files, are usage errors.
TEST(CommandLine, VerifyTakesTheFilesThatFollow) {
  const CommandLine two = ParseCommandLine({"kestrix-ain", "--verify", "a.wav", "b c.csv"});
  ASSERT_EQ(two.action, CommandLine::Action::Run) << two.err.toStdString();
  EXPECT_EQ(two.options.verifyFiles, (std::vector<std::string>{"a.wav", "b c.csv"}));
  for (const QStringList& args : {QStringList{"--verify"}, QStringList{"a.wav"}}) {
    const CommandLine line = ParseCommandLine(QStringList{"kestrix-ain"} + args);
    EXPECT_EQ(line.action, CommandLine::Action::Exit) << args.join(' ').toStdString();
    EXPECT_EQ(line.exitStatus, 2);
  }
}

}  // namespace

namespace {

// The options of a run without a window: each is read, and each that could never take effect
// (or would leave a program that never runs) is a usage error naming what it lacks, before
// anything starts.
TEST(CommandLine, HeadlessRunDurationAndLoop) {
  struct Case {
    QStringList args;
    const char* why;  // a usage error: what the message says; nullptr: runs
    bool headless = false, run = false, loop = false;
    std::optional<double> seconds = std::nullopt;
  };
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{"--headless", "--demo", "--run"}, nullptr, true, true},
      {{"-headless", "--control", "ipc:///tmp/kx"}, nullptr, true},
      {{"--run"}, nullptr, false, true},  // the window, running at once
      {{"--headless", "--run", "--duration", "3"}, nullptr, true, true, false, 3.0},
      {{"--run", "--duration=0.25"}, nullptr, false, true, false, 0.25},
      {{"--run", "--duration", " 2e-3 "}, nullptr, false, true, false, 0.002},
      {{"--run", "--duration", "1e7"}, nullptr, false, true, false, 1e7},
      {{"--replay", "a.wav", "--loop"}, nullptr, false, false, true},
      {{"--headless", "--replay", "a.wav", "--run", "--loop", "--duration", "60"}, nullptr, true, true, true, 60.0},
      {{"--headless"}, "Option 'headless' needs 'run', 'control' or 'web-token-file': without a window, nothing would "
                       "ever run."},
      {{"--headless", "--demo", "--record", "a.wav"}, "nothing would ever run"},
      {{"--headless", "--demo", "--duration", "3"}, "nothing would ever run"},
      {{"--duration", "3"}, "Option 'duration' needs 'run'"},
      {{"--headless", "--control", "ipc:///tmp/kx", "--duration", "3"}, "Option 'duration' needs 'run'"},
      {{"--loop", "--demo", "--run"}, "Option 'loop' needs 'replay'"},
      {{"--loop"}, "Option 'loop' needs 'replay'"},
      {{"--run", "--duration"}, "Missing value after '--duration'."},
      {{"--run", "--duration", "0"}, "'duration' must be a number of seconds, more than 0 and at most 1e7: '0'"},
      {{"--run", "--duration", "-1"}, "at most 1e7: '-1'"},
      {{"--run", "--duration", "1.0000001e7"}, "at most 1e7"},
      {{"--run", "--duration", "inf"}, "at most 1e7: 'inf'"},
      {{"--run", "--duration", "nan"}, "at most 1e7: 'nan'"},
      {{"--run", "--duration", "1e999"}, "at most 1e7"},
      {{"--run", "--duration", "3s"}, "at most 1e7: '3s'"},
      {{"--run", "--duration", ""}, "at most 1e7: ''"},
      {{"--run", "--duration", "1", "--duration", "2"}, "Option 'duration' given more than once."},
      {{"--verify", "--run", "a.wav"}, "Options 'run' and 'verify' cannot be used together"},
      {{"--verify", "--headless", "a.wav"}, "Options 'headless' and 'verify'"},
      {{"--scope", "--headless", "--run"}, "Options 'scope' and 'headless' cannot be used together: the Scope is a window."},
      {{"--verify", "--scope", "a.wav"}, "Options 'scope' and 'verify'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CommandLine line = ParseCommandLine(QStringList{"kestrix-ain"} + c.args);
    if (c.why != nullptr) {
      EXPECT_EQ(line.action, CommandLine::Action::Exit);
      EXPECT_EQ(line.exitStatus, 2);
      // One line that says why, then the usage, as every usage error.
      EXPECT_TRUE(line.err.startsWith("kestrix-ain: ")) << line.err.toStdString();
      EXPECT_TRUE(line.err.section('\n', 0, 0).contains(c.why)) << line.err.toStdString();
      EXPECT_TRUE(line.err.section('\n', 1, 1).startsWith("Usage: kestrix-ain [options]")) << line.err.toStdString();
      EXPECT_TRUE(line.out.isEmpty());
      continue;
    }
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.err.toStdString();
    EXPECT_EQ(line.options.headless, c.headless);
    EXPECT_EQ(line.options.run, c.run);
    EXPECT_EQ(line.options.loop, c.loop);
    EXPECT_EQ(line.options.durationSeconds, c.seconds);
    EXPECT_TRUE(line.options.qtArguments.isEmpty());
    EXPECT_FALSE(line.options.scope);
  }
  const CommandLine scope = ParseCommandLine({"kestrix-ain", "--demo", "--run", "--scope"});
  ASSERT_EQ(scope.action, CommandLine::Action::Run);
  EXPECT_TRUE(scope.options.scope);
  const QString help = ParseCommandLine({"kestrix-ain", "--help"}).out;
  for (const char* option : {"--headless", "--run", "--duration <SECONDS>", "--loop", "--scope"})
    EXPECT_TRUE(help.contains(option)) << option;
}

}  // namespace
