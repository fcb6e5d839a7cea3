#include "CommandLine.h"

#include <QCommandLineParser>
#include <algorithm>
#include <iterator>
#include <map>

#ifndef KX_VERSION
#error "KX_VERSION must be the project's version"
#endif

namespace {

const QString kProgram = QStringLiteral("kestrix-ain");

// Options that QApplication and its platform plugins take out of argv themselves. They are
// accepted here so that they are not "unknown", and handed on; the help text does not list them.
struct QtOption {
  const char* name;
  bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},     {"platformpluginpath", true}, {"platformtheme", true},
    {"plugin", true},       {"qwindowgeometry", true},    {"geometry", true},
    {"qwindowtitle", true}, {"title", true},              {"qwindowicon", true},
    {"icon", true},         {"session", true},            {"display", true},
    {"name", true},         {"visual", true},             {"style", true},
    {"stylesheet", true},   {"reverse", false},           {"widgetcount", false},
    {"nograb", false},      {"dograb", false},            {"sync", false},
};

CommandLine UsageError(const QString& why, const QString& usage) {
  CommandLine result;
  result.action = CommandLine::Action::Exit;
  result.exitStatus = 2;
  result.err = kProgram + ": " + why + "\n" + usage;
  return result;
}

CommandLine PrintAndExit(const QString& text) {
  CommandLine result;
  result.action = CommandLine::Action::Exit;
  result.out = text;
  return result;
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& arguments) {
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
      "never overwritten: the next free name-2, name-3... is used.",
      "PATH");
  const QCommandLineOption control(
      "control",
      "Take run, stop, status and record NAME requests on a ZeroMQ socket bound at ENDPOINT "
      "(e.g. tcp://127.0.0.1:5557 or ipc:///run/user/1000/kestrix). Anyone who can reach it "
      "can start and stop runs and create files: keep it on loopback or a trusted network.",
      "ENDPOINT");
  parser.addOptions({help, version, demo, record, control});

  for (const QtOption& o : kQtOptions) {
    QCommandLineOption option(QString::fromLatin1(o.name), QString(),
                              o.takesValue ? QStringLiteral("value") : QString());
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }

  // Without an application object the parser cannot know the program's name.
  QString usage = parser.helpText();
  usage.replace(QStringLiteral("<executable_name>"), kProgram);

  if (!parser.parse(arguments)) return UsageError(parser.errorText(), usage);
  if (!parser.positionalArguments().isEmpty())
    return UsageError("Unexpected argument '" + parser.positionalArguments().first() + "'.",
                      usage);
  if (parser.isSet(help)) return PrintAndExit(usage);
  if (parser.isSet(version)) return PrintAndExit(kProgram + " " + QStringLiteral(KX_VERSION) + "\n");

  if (parser.isSet(record) && parser.value(record).isEmpty())
    return UsageError("Missing file name for option 'record'.", usage);
  if (parser.isSet(control) && parser.value(control).isEmpty())
    return UsageError("Missing endpoint for option 'control'.", usage);

  CommandLine result;
  result.options.demo = parser.isSet(demo);
  result.options.recordPath = parser.value(record);
  result.options.controlEndpoint = parser.value(control);
  // Qt's options in the user's order, each in the one spelling Qt takes (-name value).
  std::map<QString, qsizetype> used;  // values of each option handed on so far
  for (const QString& name : parser.optionNames()) {
    const auto qt = std::find_if(std::begin(kQtOptions), std::end(kQtOptions),
                                 [&](const QtOption& o) { return name == QLatin1String(o.name); });
    if (qt == std::end(kQtOptions)) continue;
    result.options.qtArguments << "-" + name;
    if (qt->takesValue) result.options.qtArguments << parser.values(name).at(used[name]++);
  }
  return result;
}
