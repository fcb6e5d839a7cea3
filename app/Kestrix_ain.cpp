// Program entry: the Qt application, the error box, the exit status.
#include <QApplication>
#include <QMessageBox>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "DriverLoader.h"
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
  // The program reads no arguments of its own; Qt gets just the program name.
  int qtArgc = argc > 0 ? 1 : 0;
  TApplication app(qtArgc, argv);
  QApplication::setApplicationName("kestrix-ain");
  try {
    DriverLoader driver;
    auto form = std::make_unique<TForm1>(driver.Api());
    form->show();
    QApplication::exec();
    form.reset();
  } catch (...) {
    ShowException(Describe(std::current_exception()));
    return 1;  // a start-up that failed is not a success
  }
  return 0;
}
