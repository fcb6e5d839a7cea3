// The command line as a pure function: what runs, what exits, and what reaches Qt.
#include <gtest/gtest.h>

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

// --record takes the path as given, in either spelling; without a path it is a usage error.
TEST(CommandLine, RecordTakesAPath) {
  struct Case {
    QStringList args;
    QString path;  // empty: a usage error
  };
  const std::vector<Case> cases = {
      {{}, ""},  // no recording: runs
      {{"--record", "runs/a.wav"}, "runs/a.wav"},
      {{"--record=b.csv", "--demo"}, "b.csv"},
      {{"-record", "c"}, "c"},
      {{"--record"}, ""},
      {{"--record="}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CommandLine line = ParseCommandLine(QStringList{"kestrix-ain"} + c.args);
    if (c.path.isEmpty() && !c.args.isEmpty()) {
      EXPECT_EQ(line.action, CommandLine::Action::Exit);
      EXPECT_EQ(line.exitStatus, 2);
      EXPECT_TRUE(line.err.contains("record")) << line.err.toStdString();
      continue;
    }
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.err.toStdString();
    EXPECT_EQ(line.options.recordPath, c.path);
  }
  EXPECT_TRUE(ParseCommandLine({"kestrix-ain", "--help"}).out.contains("--record <PATH>"));
}

// --control takes the endpoint as given (it is checked by binding it); without one it is a
// usage error.
TEST(CommandLine, ControlTakesAnEndpoint) {
  const std::pair<QStringList, QString> cases[] = {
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
  EXPECT_TRUE(help.contains("loopback or a trusted")) << help.toStdString();
}

}  // namespace
