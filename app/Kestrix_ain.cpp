// SPDX-License-Identifier: GPL-3.0-or-later
// Program entry: the Qt application (or Qt Core alone without a window), the error box, the
// exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QMessageBox>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CloseOnSignals.h"
#include "CommandLine.h"
#include "ConnectionLimit.h"
#include "ControlServer.h"
#include "DemoLibraryPath.h"
#include "DriverLoader.h"
#include "ReplayApi.h"
#include "StreamPublisher.h"
#include "RecordFile.h"
#include "RemoteControl.h"
#include "ReplaySource.h"
#include "Session.h"
#include "TForm1.h"
#include "Verify.h"
#include "WebAssets.h"
#include "WebMonitor.h"
#include "WebServer.h"
#include "WebToken.h"

namespace {

// Shows an error in the standard error box and writes it to standard error. With `closeOnSignals`,
// SIGTERM, SIGINT or SIGHUP close the box as its button does (one already come skips it).
void ShowException(const std::string& message, CloseOnSignals* closeOnSignals = nullptr) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  if (closeOnSignals != nullptr && closeOnSignals->Pending()) return;
  QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
                  QString::fromUtf8(message.c_str()), QMessageBox::Ok);
  if (closeOnSignals != nullptr) closeOnSignals->CloseWindowOnSignal(&box);
  box.exec();
}

std::string Describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";  // a thrown object that is not an exception carries no message
  }
}

// No display is named anywhere Qt would look for one: no platform chosen (QT_QPA_PLATFORM,
// -platform), no X display (DISPLAY, -display), no Wayland display.
bool NoDisplay(const QStringList& qtArguments) {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return false;
  }
  return !qtArguments.contains("-platform") && !qtArguments.contains("-display");
}

// An exception that leaves a handler is shown, and the event loop goes on.
class TApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      ShowException(Describe(std::current_exception()));
      return false;
    }
  }
};

// Writes what --help, --version or a usage error prints. --help and --version whose text
// could not be written (a full disk, a closed standard output) are not a success.
int PrintAndExit(const CommandLine& commandLine) {
  const QByteArray out = BytesFromArgument(commandLine.out);
  const QByteArray err = BytesFromArgument(commandLine.err);
  bool written = std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout) ==
                 static_cast<size_t>(out.size());
  written = std::fflush(stdout) == 0 && written;
  const int writeErrno = errno;
  std::fwrite(err.constData(), 1, static_cast<size_t>(err.size()), stderr);
  if (!written && commandLine.exitStatus == 0) {
    std::fprintf(stderr, "kestrix-ain: cannot write to standard output: %s\n", std::strerror(writeErrno));
    return 1;
  }
  return commandLine.exitStatus;
}


// An exception that leaves a handler is written to standard error, and the event loop goes on.
class TCoreApplication : public QCoreApplication {
 public:
  using QCoreApplication::QCoreApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QCoreApplication::notify(receiver, event);
    } catch (...) {
      std::fprintf(stderr, "%s\n", Describe(std::current_exception()).c_str());
      std::fflush(stderr);
      return false;
    }
  }
};

// The monitor page, as bound before any window: its files, its listening socket and the token
// that lets a page drive the run ("" when none may).
struct WebPlan {
  WebAssets assets;
  int listeningFd = -1;
  std::string token;
};

// The page's server on the socket bound at start, once an application object exists.
std::unique_ptr<WebServer> ServeWeb(WebPlan* plan) {
  if (!plan) return nullptr;
  WebServer::Limits limits;
  limits.maxConnections = static_cast<int>(CurrentBudget().Web);
  limits.maxClients = std::min(limits.maxClients, limits.maxConnections);
  auto server = std::make_unique<WebServer>(plan->assets, limits);
  std::string why;
  if (!server->Adopt(plan->listeningFd, why)) throw std::runtime_error("kestrix-ain: cannot serve the page: " + why);
  return server;
}

// What the command line sets up on a session, with a window or without: the replayed file's
// loop, the recording, the stream, the hysteresis, and the bridge of the control socket and of
// the monitor page: one, so that both say the same of where runs record.
void SetUpSession(Session& session, const CommandLineOptions& options, StreamPublisher* stream, ControlServer* control,
                  WebServer* web = nullptr, const std::string& webToken = {}) {
  if (options.loop && session.Replay()) session.Replay()->SetLoop(true);
  if (!options.recordPath.empty()) session.RecordTo(options.recordPath);
  if (stream) session.StreamTo(stream);
  if (options.hysteresis) session.SetHysteresis(*options.hysteresis);
  if (control || web) {
    // `record NAME` files go where --record's file goes, or to the current directory.
    const std::string& recordPath = options.recordPath;
    auto* remote = new RemoteControl(&session, std::filesystem::path(recordPath).parent_path().string(),
                                     recordPath.empty() ? std::string() : RecordTargetFor(recordPath).Path);
    if (control) control->Start(remote->Handlers());
    if (web) new WebMonitor(session, *remote, *web, webToken);
  }
}

// The program's end: no further Run starts, the run in progress stops as Stop does, and
// `done` is called once the session is idle again (the board released, every file finished).
// The first Begin decides the exit status. By reference to the session: its destructor still
// reports the end of a wake-up to what listens.
class ProgramEnd {
 public:
  ProgramEnd(Session& session, QObject* context, std::function<void()> done)
      : session_(session), done_(std::move(done)) {
    QObject::connect(&session_, &Session::StateChanged, context, [this] { DoneWhenIdle(); });
  }
  void Begin(int status) {
    if (ending_) return;
    ending_ = true;
    status_ = status;
    session_.Close();
    if (session_.CanStop()) session_.Stop();
    DoneWhenIdle();
  }
  bool Ending() const { return ending_; }
  int Status() const { return status_; }

 private:
  void DoneWhenIdle() {
    if (ending_ && session_.State() == RunState::Idle) done_();
  }
  Session& session_;
  std::function<void()> done_;
  bool ending_ = false;
  int status_ = 0;
};

// The status of a program that --duration or the replay's end ended: a recording that failed
// in its last run fails it, though the run went on to its end.
int StatusWithRecording(const Session& session, int status) {
  const RunStatus now = session.Snapshot();
  return status == 0 && now.Recorder && !now.Recorder->Failure.empty() ? 1 : status;
}

// --run and --duration: the run starts once the event loop runs; `ended` is called with the
// exit status once the program should end (the run's time is up, the run ended by itself
// with nothing else to wait for).
void DriveRun(Session& session, const CommandLineOptions& options, bool controlled, std::function<void(int)> ended) {
  if (!options.run) return;
  QTimer::singleShot(0, &session, [&session] { session.Run(); });
  // A QTimer counts in int milliseconds (24.8 days at most) and --duration may be 116 days:
  // the timer steps towards one deadline, a day at a time.
  static constexpr int64_t kStepMs = 24 * 3600 * 1000;
  auto* duration = new QTimer(&session);
  duration->setSingleShot(true);
  auto deadline = std::make_shared<QDeadlineTimer>();
  auto armTowardsDeadline = [duration, deadline] {
    const int64_t leftNs = deadline->remainingTimeNSecs();
    if (leftNs <= 0) return false;
    duration->start(static_cast<int>(std::min<int64_t>((leftNs + 999999) / 1000000, kStepMs)));
    return true;
  };
  QObject::connect(duration, &QTimer::timeout, &session, [armTowardsDeadline, ended] {
    if (!armTowardsDeadline()) ended(0);
  });
  QObject::connect(&session, &Session::RunStartDecided, &session,
                   [&session, duration, deadline, armTowardsDeadline, options, controlled, ended] {
    if (session.LastRunStart() == RunStart::Started) {
      if (options.durationSeconds && !duration->isActive()) {
        *deadline = QDeadlineTimer(
            std::chrono::milliseconds(static_cast<int64_t>(*options.durationSeconds * 1000.0)), Qt::PreciseTimer);
        if (!armTowardsDeadline()) duration->start(0);
      }
    } else if (!controlled) {
      ended(1);  // nothing else could ever run
    }
  });
  QObject::connect(&session, &Session::WorkerRunEnded, &session, [&session, controlled, ended](const RunEnd& end) {
    // A replay at its end exits, unless it loops; without a control socket, so does any run
    // that ended by itself.
    if (end.How == RunEnd::Kind::Finished && !(session.Replay() && session.Replay()->Loop())) {
      ended(0);
    } else if (end.How == RunEnd::Kind::Failed && !controlled) {
      ended(1);
    }
  });
}

// The program without a window: the same session with Qt Core alone, its log on standard
// output. No display is opened, no widget made.
int RunHeadless(int qtArgc, char** qtArgv, const CommandLineOptions& options, const KxDriverApi& api,
                const std::optional<KxReplayApi>& replayApi, const KxReplayInfo& replayInfo,
                StreamPublisher* stream, ControlServer* control, WebPlan* webPlan, CloseOnSignals& closeOnSignals) {
  TCoreApplication app(qtArgc, qtArgv);
  QCoreApplication::setApplicationName("kestrix-ain");
  if (closeOnSignals.Pending()) return 0;
  // Before the session: the monitor it feeds goes with it, the server after.
  std::unique_ptr<WebServer> web;
  std::unique_ptr<Session> session;
  try {
    web = ServeWeb(webPlan);
    session = std::make_unique<Session>(api);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (replayApi) session->ReplayFrom(*replayApi, replayInfo, options.replayPath);
  session->Start();
  struct StopControl {
    ControlServer* server;
    ~StopControl() {
      if (server) server->Stop();
    }
  } stopControl{control};
  SetUpSession(*session, options, stream, control, web.get(), webPlan ? webPlan->token : std::string());
  // A page with the token may start runs: like a control socket, it is something to wait for.
  const bool controlled = control != nullptr || (webPlan && !webPlan->token.empty());

  // Ending: the program exits once the session is idle again, with the status of what ended
  // it (a run whose recording failed fails a --duration or a replay's end, not a signal).
  Session& running = *session;
  bool endedByRun = false;  // --duration or the run's own end, not a signal
  ProgramEnd programEnd(running, &running, [&] {
    QCoreApplication::exit(endedByRun ? StatusWithRecording(running, programEnd.Status()) : programEnd.Status());
  });
  auto end = [&](int status) { programEnd.Begin(status); };
  DriveRun(*session, options, controlled, [&](int status) {
    endedByRun = endedByRun || !programEnd.Ending();
    end(status);
  });
  if (!controlled) {
    // No adapter: Run plays the simulation, which only a window shows. Without one and
    // without a script to wait for, such a run would record, stream and show nothing, for
    // ever: it ends the program as a run the board ended does ("No adapters found" says why).
    QObject::connect(&running, &Session::RunStartDecided, &running, [&running, &end] {
      if (running.LastRunStart() == RunStart::Started && running.LastRunSource() == RunSource::Simulation) end(1);
    });
  }
  closeOnSignals.CallOnSignal(session.get(), [&end] { end(0); });
  const int status = QCoreApplication::exec();
  if (control) control->Stop();
  session.reset();
  return status;
}
}  // namespace

int main(int argc, char** argv) {
  // Every subscriber and control client costs a descriptor: take all the system allows, before
  // anything is opened.
  RaiseOpenFileLimit();
  // Asked to end by the system or a terminal, from the first instant: before the window
  // exists start-up ends at its next step with nothing left behind; after, the window closes
  // like its close button.
  CloseOnSignals closeOnSignals;
  // A log reader that goes away (a closed pipe on standard output) must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a file-size limit: a write past it fails with EFBIG, and the recording says so.
  std::signal(SIGXFSZ, SIG_IGN);
  // The command line is read before any window or socket exists, and with no display; its
  // bytes are kept exactly, whatever their encoding.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << ArgumentFromBytes(QByteArray(argv[i]));
  const CommandLine commandLine = ParseCommandLine(arguments, RecordFolderProblem);
  if (commandLine.action == CommandLine::Action::Exit) return PrintAndExit(commandLine);
  if (!commandLine.options.verifyFiles.empty()) {
    // Recordings checked against their manifests: no board, no window, no display.
    bool all = true;
    for (const std::string& file : commandLine.options.verifyFiles) {
      const Verdict verdict = VerifyRecording(file);
      std::printf("%s\n", verdict.Line.c_str());
      all = all && verdict.Ok;
    }
    return std::fflush(stdout) == 0 && all ? 0 : 1;
  }
  if (closeOnSignals.Pending()) return 0;
  // A closed standard output or error gets /dev/null, so that no file opened later (a
  // recording) takes its number and receives the log.
  for (int fd = 1; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }

  std::string driverLibrary = "libkestrix32.so";  // through the system's library search path
  const std::string& replayPath = commandLine.options.replayPath;
  // The bundled libraries: the demo board's, or the replay library.
  const char* bundled = !replayPath.empty() ? "replay" : commandLine.options.demo ? "demo board" : nullptr;
  if (bundled) {
    driverLibrary.clear();
    const std::vector<std::filesystem::path> tried =
        replayPath.empty() ? DemoLibraryCandidates(ExecutableDir()) : ReplayLibraryCandidates(ExecutableDir());
    for (const std::filesystem::path& path : tried) {
      if (std::filesystem::exists(path)) {
        driverLibrary = path.string();
        break;
      }
    }
    if (driverLibrary.empty()) {
      std::fprintf(stderr, "kestrix-ain: the %s library was not found; looked for:\n", bundled);
      for (const std::filesystem::path& path : tried) std::fprintf(stderr, "  %s\n", path.c_str());
      return 1;
    }
  }
  // Loaded before any window, so a library that cannot be used is told about first.
  DriverLoader driver(driverLibrary);
  if (!driver.Loaded() && bundled) {
    std::fprintf(stderr, "kestrix-ain: the %s library could not be loaded: %s\n", bundled, driver.Error().c_str());
    return 1;
  }
  // The file to replay is read and checked before any window: one that cannot be played ends
  // the program with one line.
  std::optional<KxReplayApi> replayApi;
  KxReplayInfo replayInfo{};
  if (!replayPath.empty()) {
    replayApi = BindReplayApi(driver);
    if (!replayApi) {
      std::fprintf(stderr, "kestrix-ain: %s is not the replay library\n", driverLibrary.c_str());
      return 1;
    }
    char why[1024] = {};
    if (replayApi->KxReplayOpen(replayPath.c_str(), &replayInfo, why, sizeof why) == 0) {
      std::fprintf(stderr, "kestrix-ain: cannot replay %s: %s\n", replayPath.c_str(), why);
      return 1;
    }
  }
  if (!driver.Loaded() && !driver.Missing()) {
    // There is a library, but no board can be used through it: Run says "No adapters found".
    std::fprintf(stderr, "kestrix-ain: the driver library could not be loaded: %s\n",
                 driver.Error().c_str());
  }
  if (closeOnSignals.Pending()) return 0;

  // A window with no display to show it on: Qt would abort (a core dump, status 134). One line
  // instead, before any socket exists, with the ways to run here.
  if (!commandLine.options.headless && NoDisplay(commandLine.options.qtArguments)) {
    std::fprintf(stderr,
                 "kestrix-ain: no display (DISPLAY and WAYLAND_DISPLAY are not set): use --headless to run without "
                 "a window, or QT_QPA_PLATFORM=offscreen\n");
    return 1;
  }

  // The stream's socket is bound before any window, display connection or socket of ours, so
  // an endpoint that cannot be bound ends the program with nothing else started. It outlives
  // the window and its worker.
  std::unique_ptr<StreamPublisher> stream;
  if (!commandLine.options.streamEndpoint.empty()) {
    // The bytes as given: an ipc:// path is a file name in the local encoding.
    const std::string& endpoint = commandLine.options.streamEndpoint;
    try {
      stream = std::make_unique<StreamPublisher>(endpoint);
    } catch (const StreamBindError& e) {
      std::fprintf(stderr, "kestrix-ain: cannot stream on %s: %s\n", endpoint.c_str(), e.what());
      return 1;
    }
    // A port (or ipc path) left to the system: where to find it.
    if (stream->Wildcard()) std::fprintf(stderr, "kestrix-ain: streaming on %s\n", stream->Endpoint().c_str());
  }

  // The control socket is bound before any window or other socket of ours exists, so a bad
  // endpoint costs nothing but one line.
  std::unique_ptr<ControlServer> control;
  if (!commandLine.options.controlEndpoint.empty()) {
    try {
      control = std::make_unique<ControlServer>(commandLine.options.controlEndpoint);
    } catch (const ControlBindError& e) {
      std::fprintf(stderr, "kestrix-ain: %s\n", e.what());
      return 1;
    }
    if (control->Wildcard())
      std::fprintf(stderr, "kestrix-ain: control requests on %s\n", control->Endpoint().c_str());
  }

  // The monitor page: its files, its token and its port, each checked before any window, so
  // that what cannot be served costs one line.
  std::optional<WebPlan> webPlan;
  if (commandLine.options.webPort >= 0) {
    const CommandLineOptions& o = commandLine.options;
    webPlan.emplace();
    std::string why;
    bool found = false;
    const std::vector<std::filesystem::path> tried = WebAssetCandidates(ExecutableDir());
    for (const std::filesystem::path& dir : tried) {
      if (!std::filesystem::exists(dir / "assets.list")) continue;
      if (!webPlan->assets.Load(dir, why)) {
        std::fprintf(stderr, "kestrix-ain: the monitor page's files cannot be served: %s\n", why.c_str());
        return 1;
      }
      found = true;
      break;
    }
    if (!found) {
      std::fprintf(stderr, "kestrix-ain: the monitor page's files were not found; looked for:\n");
      for (const std::filesystem::path& dir : tried) std::fprintf(stderr, "  %s\n", (dir / "assets.list").c_str());
      return 1;
    }
    if (!o.webTokenFile.empty()) {
      const WebTokenLoad token = LoadOrMakeWebToken(o.webTokenFile);
      if (!token.ok) {
        std::fprintf(stderr, "kestrix-ain: cannot use the token file %s: %s\n", o.webTokenFile.c_str(), token.why.c_str());
        return 1;
      }
      webPlan->token = token.token;
      std::fprintf(stderr, token.created ? "kestrix-ain: a new token for the monitor page is in %s\n"
                                         : "kestrix-ain: the monitor page's token is in %s\n",
                   o.webTokenFile.c_str());
    }
    const std::string shown = o.webAddress == "*" ? "*" : o.webAddress.find(':') != std::string::npos ? "[" + o.webAddress + "]" : o.webAddress;
    webPlan->listeningFd = BindWebListener(o.webAddress, o.webPort, why);
    if (webPlan->listeningFd < 0) {
      std::fprintf(stderr, "kestrix-ain: cannot serve the monitor page on %s:%d: %s\n", shown.c_str(), o.webPort,
                   why.c_str());
      return 1;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    int port = o.webPort;
    if (::getsockname(webPlan->listeningFd, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
      port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    std::fprintf(stderr, "kestrix-ain: the monitor page is at http://%s:%d/\n",
                 o.webAddress == "*" ? "localhost" : shown.c_str(), port);
  }

  // Qt gets the program's name and its own options; without options, just the name.
  std::vector<QByteArray> qtArguments{argc > 0 ? QByteArray(argv[0]) : QByteArray("kestrix-ain")};
  for (const QString& a : commandLine.options.qtArguments) qtArguments.push_back(BytesFromArgument(a));
  std::vector<char*> qtArgv;
  for (QByteArray& a : qtArguments) qtArgv.push_back(a.data());
  qtArgv.push_back(nullptr);
  int qtArgc = static_cast<int>(qtArguments.size());
  if (commandLine.options.headless)
    return RunHeadless(qtArgc, qtArgv.data(), commandLine.options, driver.Api(), replayApi, replayInfo, stream.get(),
                       control.get(), webPlan ? &*webPlan : nullptr, closeOnSignals);
  TApplication app(qtArgc, qtArgv.data());
  QApplication::setApplicationName("kestrix-ain");
  if (closeOnSignals.Pending()) return 0;
  try {
    // Before the window: the monitor its session feeds goes with the window, the server after.
    std::unique_ptr<WebServer> web = ServeWeb(webPlan ? &*webPlan : nullptr);
    auto form = std::make_unique<TForm1>(driver.Api());
    Session& session = form->RunSession();
    if (replayApi) form->ReplayFrom(*replayApi, replayInfo, replayPath);
    // The control thread reads the session's state: it ends before the window does, however
    // this block is left.
    struct StopControl {
      ControlServer* server;
      ~StopControl() {
        if (server) server->Stop();
      }
    } stopControl{control.get()};
    SetUpSession(session, commandLine.options, stream.get(), control.get(), web.get(),
                 webPlan ? webPlan->token : std::string());
    const bool controlled = control != nullptr || (webPlan && !webPlan->token.empty());
    // --duration's end, or a run that ended by itself with nothing else to wait for: the run
    // stops and the window closes once it is idle again.
    ProgramEnd programEnd(session, form.get(), [&form] { form->close(); });
    DriveRun(session, commandLine.options, controlled, [&](int status) { programEnd.Begin(status); });
    // Gone before it was shown: the window, its server and its worker end here.
    if (closeOnSignals.Pending()) return 0;
    closeOnSignals.CloseWindowOnSignal(form.get());
    form->show();
    if (commandLine.options.scope) form->OpenScope();
    QApplication::exec();
    if (control) control->Stop();
    const int exitStatus = programEnd.Ending() ? StatusWithRecording(session, programEnd.Status()) : 0;
    form.reset();
    return exitStatus;
  } catch (...) {
    ShowException(Describe(std::current_exception()), &closeOnSignals);
    return 1;  // a start-up that failed is not a success
  }
}
