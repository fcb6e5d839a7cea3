// The command line as a pure function: what runs, what exits, and what reaches Qt.
#include <gtest/gtest.h>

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

// --record and --stream take their value as given, in either spelling; without one it is a
// usage error naming the option.
TEST(CommandLine, RecordAndStreamTakeAValue) {
  struct Case {
    QStringList args;
    QString path;      // --record's value
    QString endpoint;  // --stream's value
    QString error;     // non-empty: a usage error naming this option
  };
  const std::vector<Case> cases = {
      {{}, "", "", ""},  // no recording, no stream: runs
      {{"--record", "runs/a.wav"}, "runs/a.wav", "", ""},
      {{"--record=b.csv", "--demo"}, "b.csv", "", ""},
      {{"-record", "c"}, "c", "", ""},
      {{"--record"}, "", "", "record"},
      {{"--record="}, "", "", "record"},
      {{"--stream", "tcp://*:5556"}, "", "tcp://*:5556", ""},
      {{"--stream=ipc:///tmp/kx", "--record", "d.wav"}, "d.wav", "ipc:///tmp/kx", ""},
      {{"-stream", "tcp://127.0.0.1:5556", "--demo"}, "", "tcp://127.0.0.1:5556", ""},
      {{"--stream"}, "", "", "stream"},
      {{"--stream="}, "", "", "stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CommandLine line = ParseCommandLine(QStringList{"kestrix-ain"} + c.args);
    if (!c.error.isEmpty()) {
      EXPECT_EQ(line.action, CommandLine::Action::Exit);
      EXPECT_EQ(line.exitStatus, 2);
      EXPECT_TRUE(line.err.contains(c.error)) << line.err.toStdString();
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

}  // namespace
