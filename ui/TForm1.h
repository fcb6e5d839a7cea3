// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "AutoResetEvent.h"
#include "Board.h"
#include "FrameTaps.h"
#include "KxDriverApi.h"
#include "LoopPassPace.h"
#include "Recorder.h"

class QComboBox;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTimer;
class LineServer;
class StreamPublisher;
class TiPlot;
class TiSwitchLed;
class TKestrixThread;
class ReplayTransport;
struct KxReplayApi;
struct KxReplayInfo;

// The main window: Run and Stop, the log, the three strip charts and the line server.
// GUI thread only; the worker reaches it only through the callbacks it is wired with, which
// run under Synchronize.
class TForm1 : public QWidget {
  Q_OBJECT
 public:
  static constexpr uint16_t DefaultPort = 5201;
  // The most lines the log keeps.
  static constexpr int kMaxLogLines = 2000;

  // `api` must outlive the window. `port` is the server's port (0: any free port).
  explicit TForm1(const KxDriverApi& api, uint16_t port = DefaultPort, QWidget* parent = nullptr);
  ~TForm1() override;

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
  std::unique_ptr<LineServer> IdTCPServer1;

  // Replaced only on the GUI thread, under workerMutex_ (Snapshot reads it elsewhere).
  std::unique_ptr<TKestrixThread> DaqThread;
  AutoResetEvent hAcquireEvent;
  std::atomic<int32_t> Running{0};
  VoltsBufferPtr VoltsBuffer;

  // Appends one line to the log and writes it to standard output.
  void Log(std::string_view line);

  // Records every run on a board to a file named after `path` (see RecordTargetFor), and
  // shows the file's progress and the run's events in the status bar while it records. GUI thread, before Run.
  void RecordTo(const std::string& path);
  void RecordTo(Recorder::Options options);
  // Where later runs record (a path as RecordTo takes it), or nowhere when empty. Applied when
  // the next run starts, so a run in progress keeps its file. GUI thread.
  // Once recording is set up, by either, the status bar says where the next run records (or
  // that it is not recorded) whenever it shows no run's progress.
  void RecordNextRunsTo(std::string path);
  // The clock a looping replay's passes are paced by (GetTickCount unless replaced). GUI thread.
  void SetTickCount(std::function<uint32_t()> tickCount) { tickCount_ = std::move(tickCount); }
  // What the last Run started. Written by the GUI thread; read from any thread.
  std::atomic<RunSource> LastRunSource{RunSource::None};

  // A run is under way: Run began it (on a board, or the simulation), it did not fail to
  // start, and its wake-up of the worker has not ended. Unlike Running, false once a run has
  // failed or ended by itself. Written by the GUI thread; read from any thread.
  std::atomic<bool> RunInProgress{false};

  // How the last Run's start came out: still to be seen, begun, or failed (RunStartFailure
  // then says why, as a log line). GUI thread.
  enum class RunStart { Pending, Started, Failed };
  RunStart LastRunStart() const { return runStart_; }
  const std::string& RunStartFailure() const { return runStartFailure_; }

  // Publishes every run on a board through `publisher`, which must outlive the window.
  // GUI thread, before Run.
  void StreamTo(StreamPublisher* publisher);
  // Limit events: the hysteresis of later runs (volts, at least 0), and a script's mark on the
  // run in progress (false with the reason when it takes none). GUI thread.
  void SetHysteresis(double volts) { taps_.SetHysteresis(volts); }
  bool Mark(std::string label, std::string& why);
  // The run's status: the source, the frame loop's counts, the last run's shape and each
  // tap's statistics. Any thread.
  RunStatus Snapshot() const;

  // Runs play `path` through the replay library (the driver `api` was loaded from) instead of
  // taking a board's frames: the transport bar shows under the charts. GUI thread, before Run.
  void ReplayFrom(const KxReplayApi& replayApi, const KxReplayInfo& info, std::string path);
  // The replay's transport; null when the program does not replay.
  ReplayTransport* Replay() const { return replay_; }
  // File > Open recording...: another file to replay, from a dialog; a message box says why
  // when it cannot be played, and nothing changes. OpenRecording(path) does it for `path`,
  // false with why. Replay mode only, between runs. GUI thread.
  void OpenRecordingDialog();
  bool OpenRecording(const std::string& path, std::string& why);

  int32_t InitBoard(TAinContext* ctx);
  void CloseBoard(TAinContext* ctx);

 signals:
  // A wake-up of the worker has ended: "Acquisition stopped" is in the log, and a release of
  // the board that Stop deferred to the end of the frame loop has run.
  void WorkerRunEnded();
  // The last Run's start has come out (LastRunStart is no longer Pending).
  void RunStartDecided();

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
  void StartWorker();
  // Run's work: prepare the board and wake the worker.
  void StartRun();
  void WorkerFinished();
  void RunEnded(bool frameLoopRan, const std::string& endReason);
  // The taps, listed anew whenever one is set or replaced.
  void ListTaps();
  void ReleaseBoard();
  // What the status bar shows: `withProgress`, the figures of the run's taps too.
  void ShowRunStatus(bool withProgress = true);
  // "Next run records to NAME" (the name it would take now), "Next run is not recorded", or
  // "" while recording was never set up.
  QString NextRunRecording() const;
  // The run's recording (its file, or its failure) and events, as the status bar shows them.
  void AddRunProgress(QStringList& parts) const;
  // Run's work for Button1Click and a looping replay's next pass.
  void PressRun();
  // A looping replay's next pass: at once, or, when it records, once LoopPassPace allows.
  void StartLoopPass();
  void LoopPassDue();
  void DecideRunStart(RunStart outcome, std::string failure = {});

  const KxDriverApi& api_;
  // Where Run, Stop and the worker's wake-ups stand; every change is in PressRun,
  // Button2Click, StartRun, RunEnded, StartLoopPass and FormDestroy. GUI thread.
  enum class RunState {
    Idle,               // no wake-up of the worker is owed
    WakeUp,             // the worker was woken and has not reported that wake-up's end; no
                        // frame loop runs in it (the simulation, a board Run could not prepare)
    FrameLoop,          // ... and it runs a frame loop on the board that Run prepared
    FrameLoopStopping,  // Stop came during the frame loop: the board is released at its end
    RunAfterWakeUp,     // Run came during a wake-up (WakeUp): StartRun follows its end
    RunQueued,          // that wake-up has ended, or a looping replay's pass waits for its
                        // second, and StartRun is queued
  };
  RunState state_ = RunState::Idle;
  RunStart runStart_ = RunStart::Started;  // GUI thread
  std::string runStartFailure_;            // GUI thread
  // The last line InitBoard logged (why a board was not prepared). GUI thread.
  std::string lastInitLine_;
  // Set before the first Run, or replaced by StartRun while the worker waits.
  std::unique_ptr<Recorder> recorder_;
  mutable std::mutex workerMutex_;  // see DaqThread
  // Set before the first Run, like recorder_; not owned.
  StreamPublisher* stream_ = nullptr;
  // What the worker hands each frame to; status reads them from any thread.
  FrameTaps taps_;
  std::optional<std::string> nextRecordPath_;  // RecordNextRunsTo's, until the next run
  std::string recordPath_;         // the path recorder_ records to ("": a sink of the caller's)
  bool recordingSetUp_ = false;    // RecordTo or RecordNextRunsTo was called with a path
  std::function<uint32_t()> tickCount_ = &GetTickCount;
  LoopPassPace loopPace_;
  bool loopPaceTold_ = false;      // the log said why this loop's passes wait
  QTimer* loopTimer_ = nullptr;    // a looping replay's next pass, due
  QTimer* statusTimer_ = nullptr;  // the status bar's updates while a run records or streams
  ReplayTransport* replay_ = nullptr;
};
