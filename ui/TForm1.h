// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "AutoResetEvent.h"
#include "Board.h"
#include "Session.h"

class QComboBox;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTimer;
class LineServer;
class TiPlot;
class TiSwitchLed;
class TKestrixThread;
class ReplayTransport;
class ScopeFeed;
class ScopeWindow;
struct KxReplayApi;
struct KxReplayInfo;

// The main window: Run and Stop, the log, the three strip charts. A view of its session,
// which owns the run: the buttons press the session's Run and Stop and follow its state, the
// log shows the session's lines, the charts draw the frames it hands out. Main thread.
class TForm1 : public QWidget {
  Q_OBJECT
 public:
  static constexpr uint16_t DefaultPort = Session::DefaultPort;
  // The most lines the log keeps.
  static constexpr int kMaxLogLines = 2000;

  // `api` must outlive the window. `port` is the server's port (0: any free port). The
  // session's line server listens before any control is made: when it cannot, the window is
  // never made and the error reaches the program entry.
  explicit TForm1(const KxDriverApi& api, uint16_t port = DefaultPort, QWidget* parent = nullptr,
                  const Clock& clock = Clock::Steady());
  ~TForm1() override;

  // The run this window shows and drives.
  Session& RunSession() { return *session_; }

 private:
  // What the Scope is shown: made before the session, whose worker hands it frames, and gone
  // after it.
  std::unique_ptr<ScopeFeed> scopeFeed_;
  std::unique_ptr<Session> session_;  // made before, and gone after, every control

 public:
  // Controls, in the order they are made: where two overlap (the charts, by 5 px) the later
  // one lies on top, and that later chart's frame is the one seen.
  QPushButton* Button1;
  QPlainTextEdit* Memo1;
  QPushButton* Button2;
  TiPlot* iPlot2;
  TiPlot* iPlot3;
  TiPlot* iPlot1;
  QComboBox* iModeComboBox1;
  TiSwitchLed* iSwitchLed1;
  QStatusBar* StatusBar1;
  LineServer* IdTCPServer1;  // the session's

  // The worker, its wake-up, the simulation's flag and the buffer of converted samples: the
  // session's, under their designed names.
  std::unique_ptr<TKestrixThread>& DaqThread;
  AutoResetEvent& hAcquireEvent;
  std::atomic<int32_t>& Running;
  VoltsBufferPtr& VoltsBuffer;

  // Appends one line to the log (the session's: standard output too).
  void Log(std::string_view line) { session_->Log(line); }
  int32_t InitBoard(TAinContext* ctx) { return session_->InitBoard(ctx); }
  void CloseBoard(TAinContext* ctx) { session_->CloseBoard(ctx); }

  // Runs play `path` through the replay library instead of taking a board's frames, and the
  // transport bar shows under the charts. Before Run.
  void ReplayFrom(const KxReplayApi& replayApi, const KxReplayInfo& info, std::string path);
  // The replay's transport bar; null when the program does not replay.
  ReplayTransport* Replay() const { return replayBar_; }
  // File > Open recording...: another file to replay, from a dialog; a message box says why
  // when it cannot be played, and nothing changes. Replay mode only, between runs.
  void OpenRecordingDialog();
  // The Scope window (Ctrl+K, View > Scope while the menu band shows, the window's context
  // menu, --scope): shown and raised, made the first time.
  void OpenScope();
  // The Scope window; null until first opened. What it draws from, open or not.
  ScopeWindow* Scope() const { return scope_; }
  ScopeFeed& ScopeData() { return *scopeFeed_; }

 public slots:
  void Button1Click();
  void Button2Click();
  void iPlot1LimitLine1PositionChange(int Index, double OldValue, double NewValue);
  void iPlot2LimitLine1PositionChange(int Index, double OldValue, double NewValue);
  void iPlot3LimitLine1PositionChange(int Index, double OldValue, double NewValue);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void FormCreate();
  void FormDestroy();
  // The buttons and the status bar follow the session's state.
  void FollowState();
  // What the status bar shows: `withProgress`, the figures of the run's taps too.
  void ShowRunStatus(bool withProgress = true);
  // "Next run records to NAME" (the name it would take now), "Next run is not recorded", or
  // "" while recording was never set up.
  QString NextRunRecording() const;
  // The run's recording (its file, or its failure) and events, as the status bar shows them.
  void AddRunProgress(QStringList& parts) const;
  void ShowReplayedFile();

  const Clock& clock_;
  RunState shownState_ = RunState::Idle;
  QTimer* statusTimer_ = nullptr;  // the status bar's updates while a run records or streams
  ReplayTransport* replayBar_ = nullptr;
  QAction* scopeAction_ = nullptr;
  ScopeWindow* scope_ = nullptr;
};
