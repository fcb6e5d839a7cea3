// Program entry: the Qt application, the error box, the exit status.
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CloseOnSignals.h"
#include "CommandLine.h"
#include "ControlServer.h"
#include "DemoLibraryPath.h"
#include "DriverLoader.h"
#include "RecordFile.h"
#include "RemoteControl.h"
#include "TForm1.h"

namespace {

// Shows an error in the standard error box and writes it to standard error.
void ShowException(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
                  QString::fromUtf8(message.c_str()), QMessageBox::Ok);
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

}  // namespace

int main(int argc, char** argv) {
  // A log reader that goes away (a closed pipe on standard output) must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // The command line is read before any window or socket exists, and with no display.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const CommandLine commandLine = ParseCommandLine(arguments);
  if (commandLine.action == CommandLine::Action::Exit) {
    std::fputs(commandLine.out.toLocal8Bit().constData(), stdout);
    std::fputs(commandLine.err.toLocal8Bit().constData(), stderr);
    return commandLine.exitStatus;
  }

  std::string driverLibrary = "libkestrix32.so";  // through the system's library search path
  if (commandLine.options.demo) {
    driverLibrary.clear();
    const std::vector<std::filesystem::path> tried = DemoLibraryCandidates(ExecutableDir());
    for (const std::filesystem::path& path : tried) {
      if (std::filesystem::exists(path)) {
        driverLibrary = path.string();
        break;
      }
    }
    if (driverLibrary.empty()) {
      std::fprintf(stderr, "kestrix-ain: the demo board library was not found; looked for:\n");
      for (const std::filesystem::path& path : tried) std::fprintf(stderr, "  %s\n", path.c_str());
      return 1;
    }
  }

  // The control socket is bound before any window or other socket of ours exists, so a bad
  // endpoint costs nothing but one line.
  std::unique_ptr<ControlServer> control;
  if (!commandLine.options.controlEndpoint.isEmpty()) {
    try {
      control = std::make_unique<ControlServer>(commandLine.options.controlEndpoint.toStdString());
    } catch (const ControlBindError& e) {
      std::fprintf(stderr, "kestrix-ain: %s\n", e.what());
      return 1;
    }
  }

  // Qt gets the program's name and its own options; without options, just the name.
  std::vector<QByteArray> qtArguments{argc > 0 ? QByteArray(argv[0]) : QByteArray("kestrix-ain")};
  for (const QString& a : commandLine.options.qtArguments) qtArguments.push_back(a.toLocal8Bit());
  std::vector<char*> qtArgv;
  for (QByteArray& a : qtArguments) qtArgv.push_back(a.data());
  qtArgv.push_back(nullptr);
  int qtArgc = static_cast<int>(qtArguments.size());
  TApplication app(qtArgc, qtArgv.data());
  QApplication::setApplicationName("kestrix-ain");
  try {
    DriverLoader driver(driverLibrary);
    auto form = std::make_unique<TForm1>(driver.Api());
    const std::string recordPath = QFile::encodeName(commandLine.options.recordPath).toStdString();
    if (!recordPath.empty()) form->RecordTo(recordPath);
    // The control thread reads the window's state: it ends before the window does, however
    // this block is left.
    struct StopControl {
      ControlServer* server;
      ~StopControl() {
        if (server) server->Stop();
      }
    } stopControl{control.get()};
    if (control) {
      // `record NAME` files go where --record's file goes, or to the current directory.
      auto* remote = new RemoteControl(
          form.get(), std::filesystem::path(recordPath).parent_path().string(),
          recordPath.empty() ? std::string() : RecordTargetFor(recordPath).Path);
      control->Start(remote->Handlers());
    }
    // Asked to end by the system or a terminal: close the window like its close button. Set
    // before the window shows and kept until it is gone, so no signal finds it unhandled.
    CloseOnSignals closeOnSignals(form.get());
    form->show();
    QApplication::exec();
    if (control) control->Stop();
    form.reset();
  } catch (...) {
    ShowException(Describe(std::current_exception()));
    return 1;  // a start-up that failed is not a success
  }
  return 0;
}
