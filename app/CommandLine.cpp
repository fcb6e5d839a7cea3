// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandLine.h"

#include <QCommandLineParser>
#include <QHostAddress>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>
#include <string_view>
#include <tuple>

#include "Endpoint.h"
#include "LimitDetector.h"
#include "TextRules.h"

#ifndef KX_VERSION
#error "KX_VERSION must be the project's version"
#endif

namespace {

// Turns the program's arguments into a CommandLine, which holds either the options for a run or
// the text and status to exit with. ParseCommandLine declares the options, parses, then tests one
// rule after another; the first one broken returns through UsageError, and the options are filled
// in only after the last test. Paths and endpoints pass through the parser as QString and are
// turned back into bytes with BytesFromArgument. That undoes ArgumentFromBytes, so a file name
// that is not valid UTF-8 keeps its bytes. Texts and exit status go back to the caller in the
// result; nothing is printed here.
const QString kProgram = QStringLiteral("kestrix-ain");
// About 116 days: longer than any run a rig is left for, short enough that the time stays exact
// in milliseconds for any timer.
constexpr double kMaxDurationSeconds = 1e7;

// Options that QApplication and its platform plugins take out of argv themselves. They are
// accepted here so that they are not "unknown", and handed on; the help text does not list them.
struct QtOption {
  // Written without a dash; ParseCommandLine puts one in front when it hands the option on.
  const char* name;
  // Decides whether the parser takes the next argument as this option's value. With false for
  // "platform", the "offscreen" of "-platform offscreen" would be left over and refused as an
  // unexpected argument.
  bool takesValue;
};
// A row here is enough to have an option accepted, hidden from the help and handed on. Lookup is
// by name, so the order does not matter, but a name must not repeat one of the program's own
// options: the parser refuses a second option of the same name.
constexpr QtOption kQtOptions[] = {
    {"platform", true},     {"platformpluginpath", true}, {"platformtheme", true},
    {"plugin", true},       {"qwindowgeometry", true},    {"geometry", true},
    {"qwindowtitle", true}, {"title", true},              {"qwindowicon", true},
    {"icon", true},         {"session", true},            {"display", true},
    {"name", true},         {"visual", true},             {"style", true},
    {"stylesheet", true},   {"reverse", false},           {"widgetcount", false},
    {"nograb", false},      {"dograb", false},            {"sync", false},
};

// Puts the reason before the usage text, in err rather than out, and leaves the options at their
// defaults. `why` brings its own full stop; the program name and line break are added here.
CommandLine UsageError(const QString& why, const QString& usage) {
  CommandLine result;
  result.action = CommandLine::Action::Exit;
  // Differs from the 1 that the help text promises for a recording that fails --verify, so a
  // script can tell a wrong command from a bad file.
  result.exitStatus = 2;
  result.err = kProgram + ": " + why + "\n" + usage;
  return result;
}

// The port of a normalized tcp:// endpoint ("tcp://127.0.0.1:5556"), or -1.
int TcpPortOf(const std::string& endpoint) {
  if (endpoint.rfind("tcp://", 0) != 0) return -1;
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon + 1 >= endpoint.size()) return -1;
  int port = 0;
  for (size_t i = colon + 1; i < endpoint.size(); ++i) {
    // Tested before the next digit is added, so port is at most 65535 here and at most 655359
    // after the step: the int cannot overflow. A result such as 99999 can still be returned; it
    // equals no port that ParseWebAddress accepts.
    if (endpoint[i] < '0' || endpoint[i] > '9' || port > 65535) return -1;
    port = port * 10 + (endpoint[i] - '0');
  }
  return port;
}

// The counterpart of UsageError for --help and --version: the text goes to out, and exitStatus
// keeps the value CommandLine starts with.
CommandLine PrintAndExit(const QString& text) {
  CommandLine result;
  result.action = CommandLine::Action::Exit;
  result.out = text;
  return result;
}

}  // namespace

bool ParseWebAddress(const QString& value, WebAddress& out, std::string& why) {
  QString address = QStringLiteral("127.0.0.1");
  QString port = value;
  // Splitting at the last colon keeps those of an IPv6 address in the address half. "[::1]" with
  // no port splits into "[:" and "1]"; the first half lacks its closing bracket, falls through to
  // the IPv4 test and is refused.
  if (const qsizetype colon = value.lastIndexOf(':'); colon >= 0) {
    address = value.left(colon);
    port = value.mid(colon + 1);
    if (address.startsWith('[') && address.endsWith(']')) {
      // The brackets only mark off the port, so the stored address goes without them.
      address = address.mid(1, address.size() - 2);
      if (QHostAddress(address).protocol() != QAbstractSocket::IPv6Protocol) {
        why = "must put an IPv6 address in brackets";
        return false;
      }
    } else if (address == "*") {
      address = QStringLiteral("*");
    } else if (address == "localhost") {
      // A fixed translation to the IPv4 loopback, with no name lookup. Other host names end in the
      // IPv4 test below and are refused.
      address = QStringLiteral("127.0.0.1");
    } else if (QHostAddress(address).protocol() != QAbstractSocket::IPv4Protocol) {
      why = "must be [ADDRESS:]PORT with an IPv4 address, [IPv6], localhost or *";
      return false;
    }
  }
  bool number = false;
  const int p = port.toInt(&number);
  // toInt accepts a sign, so "+80" and "-0" would pass the range test; hence the separate test of
  // the first character. Port 0 is let through, as the help text offers it for any free port.
  if (port.isEmpty() || !number || p < 0 || p > 65535 || port.startsWith('+') || port.startsWith('-')) {
    why = "must end in a port from 0 to 65535";
    return false;
  }
  out.address = address.toStdString();
  out.port = p;
  return true;
}

// Decodes UTF-8 but loses no byte that does not fit: such a byte becomes a lone low surrogate,
// 0xDC00 plus its value. The bytes "caf" and 0xE9 become "caf" and U+DCE9, from which
// BytesFromArgument gets 0xE9 back. An ordinary decoder would put a replacement character there,
// and the path would name another file.
QString ArgumentFromBytes(const QByteArray& bytes) {
  QString text;
  const std::string_view all(bytes.constData(), static_cast<size_t>(bytes.size()));
  for (size_t i = 0; i < all.size();) {
    uint32_t codePoint = 0;
    const size_t length = Utf8SequenceAt(all, i, codePoint);
    if (length == 0) {
      // A byte >= 0x80 here: ASCII is always a sequence of its own.
      text += QChar(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(all[i])));
      // Only the one byte is skipped, so decoding starts afresh at the next and a valid sequence
      // right after a stray byte is still read as a character.
      ++i;
      continue;
    }
    const char32_t character = codePoint;
    // A code point above U+FFFF needs two UTF-16 units, which fromUcs4 produces; a single QChar
    // could not hold it.
    text += QString::fromUcs4(&character, 1);
    i += length;
  }
  return text;
}

// The way back from ArgumentFromBytes, used wherever a path or endpoint leaves Qt's strings. Plain
// toUtf8 on the whole text would not do, as it cannot turn an escaped unit into its single byte.
QByteArray BytesFromArgument(const QString& argument) {
  QByteArray bytes;
  const qsizetype size = argument.size();
  for (qsizetype i = 0; i < size; ++i) {
    const char16_t unit = argument.at(i).unicode();
    // The range starts at 0xDC80 because only bytes from 0x80 up are escaped. A unit that follows
    // a high surrogate is half of a character, not a byte.
    const bool escapedByte = unit >= 0xDC80 && unit <= 0xDCFF &&
                             (i == 0 || !QChar::isHighSurrogate(argument.at(i - 1).unicode()));
    if (escapedByte) {
      bytes += static_cast<char>(unit - 0xDC00);
      continue;
    }
    // A surrogate pair (or any other unit) goes out as UTF-8, the pair as one code point.
    const qsizetype n = QChar::isHighSurrogate(unit) && i + 1 < size &&
                                QChar::isLowSurrogate(argument.at(i + 1).unicode())
                            ? 2
                            : 1;
    bytes += argument.mid(i, n).toUtf8();
    // Steps over the second half of a pair so it is not looked at alone. U+1F480 is D83D DC80 in
    // UTF-16, and its second unit has the very value of an escaped byte 0x80.
    i += n - 1;
  }
  return bytes;
}

// `arguments` must begin with the program name, as argv does, since the parser skips the first
// entry. `recordFolderProblem` gets the folder of the --record path and returns an empty string if
// it will do, otherwise the reason; it may itself be empty, and the folder then goes unchecked.
// When several rules are broken, the order of the tests decides which one the user is told.
CommandLine ParseCommandLine(const QStringList& arguments, const FolderCheck& recordFolderProblem) {
  QCommandLineParser parser;
  // Qt's options are single-dash words (-platform); ours then also read as -demo.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(
      "Live 8-channel analog input from a data-acquisition board, drawn in three strip charts,\n"
      "with a line server on TCP port 5201. Qt's own options (-platform, -style, -geometry,\n"
      "-display...) are passed to Qt.");

  // The program's own options; each is read below, after a successful parse.
  const QCommandLineOption help(QStringList{"h", "help"}, "Show this help and exit.");
  const QCommandLineOption version(QStringList{"v", "version"}, "Show the version and exit.");
  const QCommandLineOption demo(
      "demo", "Use the bundled demo board instead of the system's libkestrix32.so.");
  const QCommandLineOption record(
      "record",
      "Record every run on a board to a file of its own: PATH.wav (32-bit float WAV, RF64 "
      "past 4 GiB; .wav is added to a path without it) or PATH.csv. An existing file is "
      "never overwritten: the next free name-2, name-3... is used. PATH is used byte for byte; "
      "it must name a file, not a folder, and may be given once.",
      "PATH");
  const QCommandLineOption stream(
      "stream",
      "Publish every frame of every run on a board on a ZeroMQ PUB socket bound to ENDPOINT "
      "(e.g. tcp://*:5556, tcp://127.0.0.1:5556 or ipc:///run/user/1000/kestrix). The "
      "messages are described in the README.",
      "ENDPOINT");
  const QCommandLineOption control(
      "control",
      "Take requests on a ZeroMQ socket bound at ENDPOINT (e.g. tcp://127.0.0.1:5557 or "
      "ipc:///run/user/1000/kestrix): run, stop, status, record NAME, record off, mark LABEL, "
      "and while replaying play, pause, seek FRAME, speed X|max, loop on|off. status replies "
      "with the run, the recording, the stream, the events and, while replaying, a replay "
      "field (the file, position, frames, speed, playing, loop). Anyone who can reach it can "
      "start and stop runs and create files: keep it on loopback or a trusted network.",
      "ENDPOINT");
  const QCommandLineOption hysteresis(
      "hysteresis",
      QString("The hysteresis of the limit lines' events, in volts (default %1): a crossing of a "
              "level counts once the signal has been that far on the other side of it. 0 counts "
              "every touch.")
          .arg(kDefaultHysteresis),
      "VOLTS");
  const QCommandLineOption verify(
      "verify",
      "Check each FILE (a recording) against its manifest, FILE.manifest.json: its frames and "
      "the SHA-256 of its samples. One line per file; exit status 0 when every file verifies, "
      "1 otherwise. No window and no display are needed. The files follow the options: "
      "kestrix-ain --verify FILE...");
  const QCommandLineOption replay(
      "replay",
      "Play FILE (a recording of this program: WAV, RF64 or CSV; or any WAV of 1 to 8 channels) "
      "as if a board gave it, at its own rate, into the charts, the limit events and --stream "
      "and --record; a bar under the charts moves through it. Not with --demo.",
      "FILE");
  const QCommandLineOption headless(
      "headless",
      "Open no window and connect to no display (no X or Wayland needed): the run goes on in "
      "the background, its log lines on standard output. Needs --run, --control or "
      "--web-token-file, or nothing "
      "would ever run. SIGTERM, SIGINT and SIGHUP end a run as Stop does, finish its files and "
      "exit with status 0.");
  const QCommandLineOption run(
      "run",
      "Start a run at once, as Run does: on the board, the demo board with --demo, or the file "
      "of --replay.");
  const QCommandLineOption duration(
      "duration",
      "Stop the run of --run after SECONDS (fractions allowed, more than 0, at most 1e7) as Stop "
      "does, then exit with status 0 once its files are finished. Only with --run.",
      "SECONDS");
  const QCommandLineOption loop(
      "loop",
      "Play the file of --replay again from its start at its end, as the bar's Loop does. Only "
      "with --replay.");
  const QCommandLineOption scope(
      "scope",
      "Open the Scope window beside the main window at start (as Ctrl+K does): every channel on "
      "axes in seconds and volts, its history, spectrum and display filters. Not with --headless.");
  const QCommandLineOption web(
      "web",
      "Serve a monitor page at http://ADDRESS:PORT/ (ADDRESS 127.0.0.1 unless given; * for "
      "every interface, [::1] for an IPv6 one; PORT 0 for any free port, told at start): every "
      "channel live, the run's state, the recording, the events and the log, in any browser. "
      "Only watching, unless --web-token-file is given.",
      "[ADDRESS:]PORT");
  const QCommandLineOption webTokenFile(
      "web-token-file",
      "Let a page that sends the token in FILE run, stop, record and mark, as the control "
      "socket does. FILE is made, readable by its owner only, with a new random token when "
      "it does not exist. Only with --web.",
      "FILE");
  // An option declared above but left out of this list stays unknown to the parser: using it is an
  // error, and isSet on it is false.
  parser.addOptions({help, version, demo, record, stream, control, hysteresis, verify, replay, headless, run,
                     duration, loop, scope, web, webTokenFile});

  for (const QtOption& o : kQtOptions) {
    // A non-empty third argument is what makes the option take a value; the word itself is not
    // seen, as the option is hidden.
    QCommandLineOption option(QString::fromLatin1(o.name), QString(),
                              o.takesValue ? QStringLiteral("value") : QString());
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }

  // Without an application object the parser cannot know the program's name.
  QString usage = parser.helpText();
  usage.replace(QStringLiteral("<executable_name>"), kProgram);
  // The files of --verify are its own form of the command, not arguments of every form.
  usage.replace(QStringLiteral("Usage: kestrix-ain [options]\n"),
                QStringLiteral("Usage: kestrix-ain [options]\n       kestrix-ain --verify FILE...\n"));

  // parse only reports a failure, whereas process would print and end the program by itself and
  // needs an application object.
  if (!parser.parse(arguments)) return UsageError(parser.errorText(), usage);
  if (parser.isSet(verify) && parser.positionalArguments().isEmpty())
    return UsageError("Option 'verify' needs at least one FILE.", usage);
  // Leftover words are allowed only as the files of --verify. This comes before the help test, so
  // "--help extra" is a usage error, while rules further down do not stop --help.
  if (!parser.isSet(verify) && !parser.positionalArguments().isEmpty())
    return UsageError("Unexpected argument '" + parser.positionalArguments().first() + "'.",
                      usage);
  if (parser.isSet(help)) return PrintAndExit(usage);
  if (parser.isSet(version)) return PrintAndExit(kProgram + " " + QStringLiteral(KX_VERSION) + "\n");

  // values has one entry for each time the option was given; value alone would quietly take the
  // last.
  if (parser.values(record).size() > 1)
    return UsageError("Option 'record' given more than once; one run records to one file.", usage);
  // "--record=" gets past the parser with an empty value, so it has to be caught here. The tests
  // for stream, control, web-token-file and replay are there for the same reason.
  if (parser.isSet(record) && parser.value(record).isEmpty())
    return UsageError("Missing file name for option 'record'.", usage);
  const QString recordPath = parser.value(record);
  // filename is empty for a path ending in a slash: "runs/" gives "", "runs/.." gives "..", and
  // both are refused below. Without --record the path is empty too, which is why the test asks
  // isSet first.
  const std::string lastName =
      std::filesystem::path(BytesFromArgument(recordPath).toStdString()).filename().string();
  if (parser.isSet(record) && (lastName.empty() || lastName == "." || lastName == ".."))
    return UsageError("The path of option 'record' names a folder, not a file: '" + recordPath + "'.",
                      usage);
  if (parser.isSet(record)) {
    // The path is shown in the log: nothing in it may forge a line or disguise itself.
    const QByteArray bytes = BytesFromArgument(recordPath);
    // Looks at the raw bytes, not the QString with its escaped units. The answer is a phrase that
    // completes the sentence below, or empty if there is nothing to object to.
    const std::string_view unsafe = UnsafeTextProblem(std::string_view(bytes.constData(), bytes.size()));
    if (!unsafe.empty())
      return UsageError("The path of option 'record' contains " + QString::fromUtf8(unsafe.data(), unsafe.size()) +
                            ".",
                        usage);
    // Numbered as name-2 ... name-100000 when the file exists: every such name must fit.
    const std::string name = WithRecordExtension(lastName);
    // Measured with the extension already added and in bytes, not characters: "é" counts as two in
    // UTF-8.
    if (name.size() > kMaxRecordNameBytes)
      return UsageError(QString("The file name of option 'record' is %1 bytes; at most %2, so that "
                                "its numbered names (name-2 ... name-%3) fit in %4.")
                            .arg(name.size())
                            .arg(kMaxRecordNameBytes)
                            .arg(kMaxRecordCandidates)
                            .arg(kMaxFileNameBytes),
                        usage);
    // For a bare name such as "run.wav" parent_path is empty, so the callback must be ready for an
    // empty folder.
    if (recordFolderProblem) {
      const QByteArray path = BytesFromArgument(recordPath);
      const std::string why =
          recordFolderProblem(std::filesystem::path(path.toStdString()).parent_path().string());
      // The reason comes back as bytes and may quote the folder, so it goes through
      // ArgumentFromBytes like an argument.
      if (!why.empty()) return UsageError(ArgumentFromBytes(QByteArray::fromStdString(why)) + ".", usage);
    }
  }
  if (parser.isSet(stream) && parser.value(stream).isEmpty())
    return UsageError("Missing endpoint for option 'stream'.", usage);
  if (parser.isSet(control) && parser.value(control).isEmpty())
    return UsageError("Missing endpoint for option 'control'.", usage);
  // The rules of both endpoints (remote/Endpoint.h); one that cannot be bound is told later,
  // when it is bound.
  // Each endpoint as ZeroMQ gets it; a wildcard port is left out: two of them bind two ports.
  std::string checked[2];
  // Runs the same check for both options. An entry of `checked` stays empty if its option is
  // absent or its port is a wildcard, and the comparisons below then pass over it.
  for (const auto& [option, name, normalized] :
       {std::tuple{&stream, "stream", &checked[0]}, std::tuple{&control, "control", &checked[1]}}) {
    if (!parser.isSet(*option)) continue;
    const EndpointCheck check = CheckEndpoint(BytesFromArgument(parser.value(*option)).toStdString());
    if (check.verdict == EndpointCheck::Verdict::UsageError)
      return UsageError("Endpoint '" + parser.value(*option) + "' of option '" + name +
                            "': " + QString::fromStdString(check.reason) + ".",
                        usage);
    if (!check.wildcard) *normalized = check.endpoint;
  }
  // Compares the endpoints as CheckEndpoint returned them, not as typed. The first must be
  // non-empty, or two absent options would count as the same.
  if (!checked[0].empty() && checked[0] == checked[1])
    return UsageError("Options 'stream' and 'control' name the same endpoint '" + parser.value(control) + "'.",
                      usage);

  WebAddress webAt;
  if (parser.values(web).size() > 1) return UsageError("Option 'web' given more than once.", usage);
  if (parser.isSet(web)) {
    std::string why;
    if (!ParseWebAddress(parser.value(web), webAt, why))
      return UsageError("The value of option 'web' " + QString::fromStdString(why) + ": '" + parser.value(web) + "'.",
                        usage);
    // Refused whatever address is given with it, since only the port is compared.
    if (webAt.port == kLineServerPort)
      return UsageError("Option 'web' cannot take port 5201: the line server listens there.", usage);
    for (size_t i = 0; i < 2; ++i) {
      if (webAt.port != 0 && TcpPortOf(checked[i]) == webAt.port)
        return UsageError(QString("Options 'web' and '%1' name the same port %2.")
                              .arg(i == 0 ? "stream" : "control")
                              .arg(webAt.port),
                          usage);
    }
  }
  if (parser.values(webTokenFile).size() > 1) return UsageError("Option 'web-token-file' given more than once.", usage);
  if (parser.isSet(webTokenFile) && parser.value(webTokenFile).isEmpty())
    return UsageError("Missing file name for option 'web-token-file'.", usage);
  if (parser.isSet(webTokenFile) && !parser.isSet(web))
    return UsageError("Option 'web-token-file' needs 'web': it lets the monitor page drive the run.", usage);

  if (parser.values(replay).size() > 1) return UsageError("Option 'replay' given more than once.", usage);
  if (parser.isSet(replay) && parser.value(replay).isEmpty())
    return UsageError("Missing file name for option 'replay'.", usage);
  if (parser.isSet(replay) && parser.isSet(demo))
    return UsageError("Options 'replay' and 'demo' cannot be used together: a replay plays a file, the demo board its "
                      "own signals.",
                      usage);
  if (parser.isSet(replay) && parser.isSet(verify))
    return UsageError("Options 'replay' and 'verify' cannot be used together.", usage);

  // Stays empty when the option is absent, which keeps that apart from a given 0, a valid value
  // that counts every touch.
  std::optional<double> hysteresisVolts;
  if (parser.values(hysteresis).size() > 1)
    return UsageError("Option 'hysteresis' given more than once.", usage);
  if (parser.isSet(hysteresis)) {
    bool number = false;
    const double volts = parser.value(hysteresis).trimmed().toDouble(&number);
    if (!number || !std::isfinite(volts) || volts < 0)
      return UsageError("The value of option 'hysteresis' must be a number of volts, 0 or more: '" +
                            parser.value(hysteresis) + "'.",
                        usage);
    hysteresisVolts = volts;
  }

  // What runs without a window, and for how long.
  if (parser.isSet(verify))
    for (const QCommandLineOption* option : {&headless, &run, &duration, &loop, &scope, &web})
      if (parser.isSet(*option))
        return UsageError("Options '" + option->names().constLast() +
                              "' and 'verify' cannot be used together: --verify runs nothing.",
                          usage);
  // The token file counts as a way to start a run because a page that sends the token may do so.
  // "--headless --web 8080" alone is refused: that page only watches. That --web comes with the
  // token file was settled above.
  if (parser.isSet(headless) && !parser.isSet(run) && !parser.isSet(control) && !parser.isSet(webTokenFile))
    return UsageError("Option 'headless' needs 'run', 'control' or 'web-token-file': without a window, nothing "
                      "would ever run.",
                      usage);
  if (parser.isSet(scope) && parser.isSet(headless))
    return UsageError("Options 'scope' and 'headless' cannot be used together: the Scope is a window.", usage);
  // Tested before the value is read, so "--duration abc" without --run is told about the missing
  // option, not the bad number.
  if (parser.isSet(duration) && !parser.isSet(run))
    return UsageError("Option 'duration' needs 'run': it stops the run that 'run' starts.", usage);
  if (parser.isSet(loop) && !parser.isSet(replay))
    return UsageError("Option 'loop' needs 'replay': only a file has an end to loop from.", usage);
  std::optional<double> durationSeconds;
  if (parser.values(duration).size() > 1) return UsageError("Option 'duration' given more than once.", usage);
  if (parser.isSet(duration)) {
    bool number = false;
    const double seconds = parser.value(duration).trimmed().toDouble(&number);
    // Unlike the hysteresis, 0 is refused here, while a fraction such as 0.5 passes.
    if (!number || !std::isfinite(seconds) || seconds <= 0 || seconds > kMaxDurationSeconds)
      return UsageError("The value of option 'duration' must be a number of seconds, more than 0 and at most "
                        "1e7: '" +
                            parser.value(duration) + "'.",
                        usage);
    durationSeconds = seconds;
  }

  // Reached only when no rule was broken. The action is not set, so it keeps the default of
  // CommandLine.
  CommandLine result;
  result.options.demo = parser.isSet(demo);
  result.options.headless = parser.isSet(headless);
  result.options.run = parser.isSet(run);
  result.options.loop = parser.isSet(loop);
  result.options.scope = parser.isSet(scope);
  result.options.durationSeconds = durationSeconds;
  // An empty string means the option was not given, as an empty value was refused above. The same
  // holds for the record path, both endpoints and the token file.
  result.options.replayPath = BytesFromArgument(parser.value(replay)).toStdString();
  result.options.hysteresis = hysteresisVolts;
  if (parser.isSet(verify))
    for (const QString& file : parser.positionalArguments())
      result.options.verifyFiles.push_back(BytesFromArgument(file).toStdString());
  // The path as typed: the extension added above served only to measure the name and is not kept.
  result.options.recordPath = BytesFromArgument(recordPath).toStdString();
  result.options.streamEndpoint = BytesFromArgument(parser.value(stream)).toStdString();
  result.options.controlEndpoint = BytesFromArgument(parser.value(control)).toStdString();
  // Without --web these fields keep their defaults; webAt then holds nothing the user chose.
  if (parser.isSet(web)) {
    result.options.webAddress = webAt.address;
    result.options.webPort = webAt.port;
    result.options.webTokenFile = BytesFromArgument(parser.value(webTokenFile)).toStdString();
  }
  // Qt's options in the user's order, each in the one spelling Qt takes (-name value).
  std::map<QString, qsizetype> used;  // values of each option handed on so far
  // optionNames lists an option once for each time it was given, and values lists its values in
  // the same order, so a counter per name pairs them. For "-style a -title b -style c" the second
  // "style" finds its counter at 1 and takes "c".
  for (const QString& name : parser.optionNames()) {
    const auto qt = std::find_if(std::begin(kQtOptions), std::end(kQtOptions),
                                 [&](const QtOption& o) { return name == QLatin1String(o.name); });
    if (qt == std::end(kQtOptions)) continue;
    // Name and value become separate entries, so "--platform=offscreen" is handed on as
    // "-platform" and "offscreen".
    result.options.qtArguments << "-" + name;
    if (qt->takesValue) result.options.qtArguments << parser.values(name).at(used[name]++);
  }
  return result;
}
