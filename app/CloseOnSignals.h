#pragma once
#include <QObject>

class QSocketNotifier;
class QWidget;

// SIGTERM and SIGINT close the main window, as its close button does: the run ends by the
// stop rule, the board is released, the server closes and the program exits with status 0.
// The handler only writes the signal's number into a pipe; the window is closed from the
// event loop. Each handler is reset by its first signal, so a second one while the shutdown
// is under way ends the program the usual way.
//
// Threads: made and destroyed on the GUI thread; one instance at a time.
class CloseOnSignals : public QObject {
 public:
  explicit CloseOnSignals(QWidget* window);
  ~CloseOnSignals() override;
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;

 private:
  void Received();

  QWidget* window_;
  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
};
