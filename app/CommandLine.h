// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's command line, parsed before any window, socket or display exists, so --help,
// --version and a wrong option work on a terminal with no display at all.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct CommandLineOptions {
  bool demo = false;  // --demo: the bundled demo board instead of the system's driver library
  // --replay FILE, its bytes exactly as given: the bundled replay library plays FILE; empty: none.
  std::string replayPath;
  // --record PATH, its bytes exactly as given: every run on a board recorded to a file;
  // empty: none.
  std::string recordPath;
  // --stream ENDPOINT, its bytes exactly as given: every frame published over ZeroMQ; empty:
  // none.
  std::string streamEndpoint;
  // --control ENDPOINT, its bytes exactly as given: the ZeroMQ control socket; empty: none.
  std::string controlEndpoint;
  // --verify FILE...: the recordings to check against their manifests, bytes as given; the
  // program then opens no window and no board.
  std::vector<std::string> verifyFiles;
  // --hysteresis VOLTS: the limit events' hysteresis (at least 0, finite); none: the default.
  std::optional<double> hysteresis;
  // --headless: no window and no display connection; the run is driven by --run or --control
  // (one of them is required) and the log goes to standard output only.
  bool headless = false;
  // --scope: the Scope window opens beside the main window at start; not with --headless.
  bool scope = false;
  // --web [ADDRESS:]PORT: the monitor page and its WebSocket on ADDRESS (127.0.0.1 unless
  // given; "*" for every interface) at PORT (0: any free port, told at start). webPort < 0: none.
  std::string webAddress;
  int webPort = -1;
  // --web-token-file FILE, its bytes as given: the token that lets a page drive the run (made
  // when missing); empty: the page only watches. Only with --web.
  std::string webTokenFile;
  // --run: a run starts at once, as if Run were pressed as soon as the program is up.
  bool run = false;
  // --loop: the replay plays again from the start at its end (the transport's Loop); only with
  // --replay.
  bool loop = false;
  // --duration SECONDS: the run started by --run is stopped after this long (more than 0, at
  // most 1e7, fractions allowed) and the program then exits; none: the run goes on. Only with
  // --run.
  std::optional<double> durationSeconds;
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

// Why recordings cannot be created in a folder ("" for the current directory), or "" when they
// can.
using FolderCheck = std::function<std::string(const std::string& folder)>;

// `arguments` as main() got them (see ArgumentFromBytes), the program's name first. Never
// exits by itself. With `recordFolderProblem`, a --record path whose folder cannot take
// recordings is a usage error, told before any run rather than at the first.
CommandLine ParseCommandLine(const QStringList& arguments, const FolderCheck& recordFolderProblem = {});

// --web's value: [ADDRESS:]PORT, ADDRESS an IPv4 address, [an IPv6 one], localhost or *
// (every interface); 127.0.0.1 when left out. False with why (to follow "The value of option
// 'web' ").
struct WebAddress {
  std::string address;  // as QHostAddress reads it, or "*"
  int port = 0;
};
bool ParseWebAddress(const QString& value, WebAddress& out, std::string& why);

// An argument's bytes as text, losslessly: valid UTF-8 is decoded, and each byte that is not
// part of valid UTF-8 becomes the lone surrogate U+DC80 + (byte - 0x80), which no valid
// UTF-8 gives. So a path in another encoding comes back byte for byte (BytesFromArgument)
// instead of turning into U+FFFD.
QString ArgumentFromBytes(const QByteArray& bytes);
QByteArray BytesFromArgument(const QString& argument);
