#pragma once
// The program's command line, parsed before any window, socket or display exists, so --help,
// --version and a wrong option work on a terminal with no display at all.
#include <QString>
#include <QStringList>

struct CommandLineOptions {
  bool demo = false;  // --demo: the bundled demo board instead of the system's driver library
  QString recordPath;  // --record PATH: every run on a board recorded to a file; empty: none
  QString controlEndpoint;  // --control ENDPOINT: the ZeroMQ control socket; empty: none
  // Qt's own options (-platform, -style, -geometry...), spelled for QApplication to take.
  QStringList qtArguments;
};

struct CommandLine {
  enum class Action { Run, Exit };
  Action action = Action::Run;
  int exitStatus = 0;  // for Exit: 0 after --help or --version, 2 after a usage error
  QString out;         // what goes to standard output before the exit
  QString err;         // what goes to standard error before the exit
  CommandLineOptions options;
};

// `arguments` as main() got them, the program's name first. Never exits by itself.
CommandLine ParseCommandLine(const QStringList& arguments);
