// SPDX-License-Identifier: GPL-3.0-or-later
#include "TForm1.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QFileInfo>
#include <QLocale>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <sys/stat.h>

#include "ChartFeeding.h"
#include "ChartSetup.h"
#include "LineServer.h"
#include "NumberFormat.h"
#include "PostTo.h"
#include "EventsFile.h"
#include "Manifest.h"
#include "RecordFile.h"
#include "ReplayTransport.h"
#include "StreamPublisher.h"
#include "TKestrixThread.h"
#include "TiPlot.h"
#include "TiSwitchLed.h"

namespace {

// Why a looping replay's passes wait: told once a loop, the first time one does.
constexpr char kLoopPaceLine[] = "Loop: each pass records a new file, so passes start at most once a second";

// The name a recording of `path` would be given now: the first of its numbered names that
// neither exists nor has an events file or manifest beside it, as the recorder chooses.
std::string FreeRecordPath(const std::string& path) {
  const std::string target = RecordTargetFor(path).Path;
  for (int n = 1; n <= kMaxRecordCandidates; ++n) {
    const std::string candidate = NumberedPath(target, n);
    struct stat st {};
    bool taken = false;
    for (const std::string& name : {candidate, candidate + kEventsFileSuffix, candidate + kManifestSuffix})
      taken = taken || ::lstat(name.c_str(), &st) == 0;
    if (!taken) return candidate;
  }
  return target;
}

}  // namespace

TForm1::TForm1(const KxDriverApi& api, uint16_t port, QWidget* parent)
    : QWidget(parent), api_(api) {
  // The server listens before anything else is built: when it cannot, the window is never
  // made and the error reaches the program entry.
  IdTCPServer1 = std::make_unique<LineServer>(port);

  setWindowTitle("Kestrix Analog Input");
  QFont font("Tahoma");
  font.setPixelSize(11);
  setFont(font);
  resize(802, 645);

  Button1 = new QPushButton("Run", this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(0, 571, 75, 25);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setGeometry(81, 573, 528, 47);
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab moves on to Stop instead of typing into the log, so the keyboard reaches every control.
  Memo1->setTabChangesFocus(true);
  // A long session, or a flood of remote requests, must not grow the window's memory without
  // end: the oldest lines go (standard output keeps every one).
  Memo1->setMaximumBlockCount(kMaxLogLines);

  Button2 = new QPushButton("Stop", this);
  Button2->setObjectName("Button2");
  Button2->setGeometry(0, 595, 75, 25);
  Button2->setEnabled(false);

  iPlot2 = new TiPlot(this);
  iPlot2->setObjectName("iPlot2");
  iPlot2->setGeometry(62, 144, 513, 125);
  iPlot3 = new TiPlot(this);
  iPlot3->setObjectName("iPlot3");
  iPlot3->setGeometry(62, 264, 513, 125);
  iPlot1 = new TiPlot(this);
  iPlot1->setObjectName("iPlot1");
  iPlot1->setGeometry(62, 24, 513, 125);
  for (TiPlot* plot : {iPlot2, iPlot3, iPlot1}) plot->setFocusPolicy(Qt::StrongFocus);

  iModeComboBox1 = new QComboBox(this);
  iModeComboBox1->setObjectName("iModeComboBox1");
  // The panel's item data, "5" and "6" carrying 0; nothing in the program reads the box, so
  // they change nothing it does.
  const int values[] = {0, 1, 2, 3, 4, 0, 0, 7};
  for (int i = 0; i < 8; ++i) iModeComboBox1->addItem(QString::number(i), values[i]);
  iModeComboBox1->setCurrentIndex(0);
  iModeComboBox1->setGeometry(16, 63, 40, iModeComboBox1->sizeHint().height());

  iSwitchLed1 = new TiSwitchLed(this);
  iSwitchLed1->setObjectName("iSwitchLed1");
  iSwitchLed1->setText("On");
  iSwitchLed1->setGeometry(0, 24, 56, 33);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setSizeGripEnabled(false);
  auto* panel = new QLabel(StatusBar1);
  panel->setFixedWidth(50);
  StatusBar1->addWidget(panel);
  StatusBar1->setGeometry(0, 626, 802, 19);

  QWidget::setTabOrder(Button1, Memo1);
  QWidget::setTabOrder(Memo1, Button2);
  QWidget::setTabOrder(Button2, iPlot2);
  QWidget::setTabOrder(iPlot2, iPlot3);
  QWidget::setTabOrder(iPlot3, iPlot1);
  QWidget::setTabOrder(iPlot1, iModeComboBox1);
  QWidget::setTabOrder(iModeComboBox1, iSwitchLed1);

  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(iPlot1, &TiPlot::OnLimitLine1PositionChange, this, &TForm1::iPlot1LimitLine1PositionChange);
  connect(iPlot2, &TiPlot::OnLimitLine1PositionChange, this, &TForm1::iPlot2LimitLine1PositionChange);
  connect(iPlot3, &TiPlot::OnLimitLine1PositionChange, this, &TForm1::iPlot3LimitLine1PositionChange);

  FormCreate();
}

TForm1::~TForm1() { FormDestroy(); }

void TForm1::FormCreate() {
  SetUpCharts(iPlot1, iPlot2, iPlot3);
  // Each chart's limit line is a level on channel 0 for the events of recorded and streamed runs.
  int index = 0;
  for (TiPlot* plot : {iPlot1, iPlot2, iPlot3}) taps_.SetLevel(index++, plot->Limit(0)->Line1Position());
  Running.store(0);
  Log("TCP Server started on port: " + IntToStr(IdTCPServer1->DefaultPort()));
  StartWorker();
}

void TForm1::StartWorker() {
  TKestrixThread::Wiring w;
  w.Api = &api_;
  w.AcquireEvent = &hAcquireEvent;
  w.Running = &Running;
  w.VoltsBuffer = &VoltsBuffer;
  w.Log = [this](std::string_view line) { Log(line); };
  w.PlotFrame = [this](const double* firstChannel, int32_t scans) {
    PlotFrame({iPlot1, iPlot2, iPlot3}, firstChannel, 1, scans);
    if (replay_) replay_->FrameDrawn();
  };
  w.PlotSimulated = [this] { PlotSimulated({iPlot1, iPlot2, iPlot3}); };
  w.RunEnded = [this](bool frameLoopRan, const std::string& endReason) { RunEnded(frameLoopRan, endReason); };
  // Recording and streaming take the frames on the worker thread and threads of their own,
  // never on this one.
  w.Taps = &taps_;
  // Queued, so it reaches the window before the end lines of a run stopped at once.
  w.AcquisitionStarted = [this] { PostTo(this, [this] { DecideRunStart(RunStart::Started); }); };
  // A replay's end in the library's event bits. replay_ is set before any run, and read only
  // in one, after the wake-up that orders it.
  w.EndedBy = [this](uint32_t events) { return replay_ ? replay_->EndedBy(events) : std::string(); };
  w.SourceFrame = [this](uint32_t frameInfo) { return replay_ ? replay_->FrameTaken(frameInfo) : uint64_t{frameInfo}; };
  auto worker = std::make_unique<TKestrixThread>(std::move(w));
  {
    std::lock_guard lock(workerMutex_);
    DaqThread = std::move(worker);
  }
  DaqThread->Start([this] { WorkerFinished(); });
}

void TForm1::FormDestroy() {
  if (!DaqThread) return;
  // End any run by the stop rule, wake a waiting worker, and keep serving its synchronized
  // calls until it has left; only then is the board released and the worker freed.
  DaqThread->AinContext.StopRequested.store(1);
  Running.store(0);
  DaqThread->Terminate();
  hAcquireEvent.Set();
  DaqThread->WaitForServing();
  state_ = RunState::Idle;
  CloseBoard(&DaqThread->AinContext);
  std::lock_guard lock(workerMutex_);
  DaqThread.reset();
}

void TForm1::Log(std::string_view line) {
  Memo1->appendPlainText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void TForm1::RecordTo(const std::string& path) {
  Recorder::Options options;
  options.Path = path;
  RecordTo(std::move(options));
}

void TForm1::RecordTo(Recorder::Options options) {
  // A failing recording says so at once, while the run goes on; its end lines say it again
  // with what the file holds.
  if (!options.Failed) {
    options.Failed = [this](const std::string& reason) {
      PostTo(this, [this, line = "Recording failed: " + reason] {
        Log(line);
        StatusBar1->showMessage(QString::fromStdString(line));
      });
    };
  }
  if (!options.Warned) {
    options.Warned = [this](const std::string& line) { PostTo(this, [this, line] { Log(line); }); };
  }
  recordPath_ = options.Path;
  recordingSetUp_ = recordingSetUp_ || !recordPath_.empty();
  std::unique_ptr<Recorder> old = std::exchange(recorder_, std::make_unique<Recorder>(std::move(options)));
  ListTaps();  // no run and no status reader uses the old recorder after this
  ShowRunStatus();
}

void TForm1::StreamTo(StreamPublisher* publisher) {
  stream_ = publisher;
  ListTaps();
}

void TForm1::ListTaps() {
  // Every run's frames go to these, in this order; they end in the reverse order, so the
  // recording's lines come before the stream's and its end message follows the file's close.
  taps_.Set({
      stream_,
      recorder_.get(),
  });
}

RunStatus TForm1::Snapshot() const {
  RunStatus s;
  s.Running = RunInProgress.load();
  s.Source = LastRunSource.load();
  {
    std::lock_guard lock(workerMutex_);
    if (DaqThread) {
      const FrameLoopCounters counters = DaqThread->Counters();
      s.Frames = counters.Frames;
      s.ChartFramesSkipped = counters.ChartsSkipped;
      if (counters.LastUpdateIntervalMs > 0) s.LastUpdateIntervalMs = counters.LastUpdateIntervalMs;
    }
  }
  taps_.AddTo(s);
  return s;
}

void TForm1::RecordNextRunsTo(std::string path) {
  nextRecordPath_ = std::move(path);
  recordingSetUp_ = true;
  ShowRunStatus();
}

QString TForm1::NextRunRecording() const {
  if (!recordingSetUp_) return {};
  std::string path;
  if (nextRecordPath_) {
    path = *nextRecordPath_;
  } else if (recorder_) {
    if (recordPath_.empty()) return {};  // a sink of its own: no file name to tell
    path = recordPath_;
  }
  if (path.empty()) return "Next run is not recorded";
  return "Next run records to " + QFileInfo(QString::fromStdString(FreeRecordPath(path))).fileName();
}

void TForm1::ShowRunStatus(bool withProgress) {
  // A run's progress while its frame loop runs; where the next run records when that is not
  // what this run does, or between runs.
  const bool frameLoop = state_ == RunState::FrameLoop || state_ == RunState::FrameLoopStopping;
  QStringList parts;
  if (frameLoop) {
    if (!recorder_ && recordingSetUp_) parts << "Not recorded";
    if (withProgress) AddRunProgress(parts);
  }
  if (!frameLoop || nextRecordPath_) {
    if (const QString next = NextRunRecording(); !next.isEmpty()) parts << next;
  }
  if (parts.isEmpty()) {
    StatusBar1->clearMessage();  // empty, as whenever nothing is recorded
  } else {
    StatusBar1->showMessage(parts.join("   "));
  }
}

void TForm1::AddRunProgress(QStringList& parts) const {
  const RunStatus status = Snapshot();
  const QLocale locale;
  if (status.Recorder && !status.Recorder->Failure.empty()) {
    parts << QString::fromStdString("Recording failed: " + status.Recorder->Failure);
  } else if (status.Recorder && status.Recorder->FileOpen) {
    const RunStatus::Recording& r = *status.Recorder;
    QString file = QString("%1   %2   %3 frames")
                       .arg(QFileInfo(QString::fromStdString(r.Path)).fileName(),
                            locale.formattedDataSize(static_cast<qint64>(r.Bytes)),
                            locale.toString(static_cast<qulonglong>(r.FramesWritten)));
    // Health only when it needs a look: a queue filling up, a disk filling up.
    if (r.QueuePercent >= 10) file += QString("   queue %1 %").arg(r.QueuePercent);
    if (r.SecondsLeft && *r.SecondsLeft < 3600)
      file += QString("   disk %1 min left").arg(static_cast<int>(*r.SecondsLeft / 60));
    parts << file;
  }
  if (status.Events) {
    const auto& n = *status.Events;
    QString events = QString("Limit 1: %1   Limit 2: %2   Limit 3: %3")
                         .arg(locale.toString(static_cast<qulonglong>(n[0])),
                              locale.toString(static_cast<qulonglong>(n[1])),
                              locale.toString(static_cast<qulonglong>(n[2])));
    if (n[3] > 0) events += QString("   Marks: %1").arg(locale.toString(static_cast<qulonglong>(n[3])));
    parts << events;
  }
}

int32_t TForm1::InitBoard(TAinContext* ctx) {
  lastInitLine_.clear();
  const SourceShape shape = replay_ ? replay_->Shape() : SourceShape{};
  return ::InitBoard(
      api_, ctx, VoltsBuffer,
      [this](std::string_view line) {
        lastInitLine_ = line;
        Log(line);
      },
      replay_ ? &shape : nullptr);
}

void TForm1::ReplayFrom(const KxReplayApi& replayApi, const KxReplayInfo& info, std::string path) {
  replay_ = new ReplayTransport(replayApi, info, std::move(path), this);
  // Under the charts, in the window's free band above the buttons and the log.
  replay_->setGeometry(62, 396, 513, 56);
  replay_->show();
  // Play with no run is Run; playing again after a pause starts the "Update Interval" anew.
  connect(replay_, &ReplayTransport::RunWanted, this, [this] {
    if (Button1->isEnabled()) Button1Click();
  });
  connect(replay_, &ReplayTransport::Resumed, this, [this] {
    if (DaqThread) DaqThread->RestartUpdateInterval();
  });
  std::string marksNote;  // marks refused or left unread: one line, only then
  taps_.SetReplayed(replay_->FileName(), ReadMarks(replay_->Path() + kEventsFileSuffix, marksNote));
  if (!marksNote.empty()) Log(marksNote);
  setWindowTitle("Kestrix Analog Input - " + QString::fromStdString(replay_->FileName()));
  // A File menu in the band above the charts, only while replaying.
  auto* menuBar = new QMenuBar(this);
  menuBar->setObjectName("ReplayMenu");
  QMenu* file = menuBar->addMenu("&File");
  QAction* open = file->addAction("&Open recording...");
  open->setShortcut(QKeySequence::Open);
  open->setShortcutContext(Qt::WindowShortcut);
  addAction(open);
  connect(open, &QAction::triggered, this, &TForm1::OpenRecordingDialog);
  menuBar->setGeometry(0, 0, width(), 20);
  menuBar->show();
}

bool TForm1::OpenRecording(const std::string& path, std::string& why) {
  if (!replay_) {
    why = "the program is not replaying";
    return false;
  }
  if (state_ != RunState::Idle || !Button1->isEnabled()) {
    why = "a run is in progress: stop it first";
    return false;
  }
  if (!replay_->Open(path, why)) return false;
  std::string marksNote;  // marks refused or left unread: one line, only then
  taps_.SetReplayed(replay_->FileName(), ReadMarks(replay_->Path() + kEventsFileSuffix, marksNote));
  if (!marksNote.empty()) Log(marksNote);
  setWindowTitle("Kestrix Analog Input - " + QString::fromStdString(replay_->FileName()));
  return true;
}

void TForm1::OpenRecordingDialog() {
  const QString path = QFileDialog::getOpenFileName(this, "Open recording", QString(),
                                                    "Recordings (*.wav *.WAV *.csv *.CSV);;All files (*)");
  if (path.isEmpty()) return;
  const QByteArray bytes = QFile::encodeName(path);
  std::string why;
  if (!OpenRecording(bytes.toStdString(), why))
    QMessageBox::warning(this, "Open recording", QString("Cannot replay %1: %2").arg(path, QString::fromStdString(why)));
}

void TForm1::CloseBoard(TAinContext* ctx) {
  ::CloseBoard(api_, ctx, VoltsBuffer, [this](std::string_view line) { Log(line); });
}

void TForm1::Button1Click() {
  loopPaceTold_ = false;  // a Run of the user's or a script's begins a loop anew
  PressRun();
}

void TForm1::PressRun() {
  runStart_ = RunStart::Pending;
  runStartFailure_.clear();
  if (state_ == RunState::WakeUp) {
    // Stop, then Run at once: the worker has not finished its last wake-up and may still read
    // the record that InitBoard writes. The run begins once that wake-up has ended.
    state_ = RunState::RunAfterWakeUp;
  } else if (state_ == RunState::Idle) {
    StartRun();
  }
  Button1->setEnabled(false);
  Button2->setEnabled(true);
}

void TForm1::StartRun() {
  if (DaqThread->Finished()) {
    // The worker ended by a fault; the board of its last run was released by Stop.
    {
      std::lock_guard lock(workerMutex_);
      DaqThread.reset();
    }
    StartWorker();
  }
  if (nextRecordPath_) {
    // The worker waits for this wake-up, so no run uses the recorder being replaced.
    std::string path = std::move(*nextRecordPath_);
    nextRecordPath_.reset();
    if (!path.empty()) {
      RecordTo(path);
    } else {
      std::unique_ptr<Recorder> old = std::move(recorder_);
      ListTaps();
    }
  }
  TAinContext& ctx = DaqThread->AinContext;
  if (replay_) replay_->BeforeRun();
  InitBoard(&ctx);
  LastRunSource.store(ctx.AdapterCount == 0 ? RunSource::Simulation : replay_ ? RunSource::Replay : RunSource::Board);
  state_ = ctx.AdapterCount != 0 && ctx.BoardReady ? RunState::FrameLoop : RunState::WakeUp;
  loopPace_.Began(tickCount_());
  if (replay_) replay_->SetRunning(state_ == RunState::FrameLoop);
  ShowRunStatus(false);  // the taps still hold the last run's figures: the timer shows this one's
  // A run that records or streams shows its file and events in the status bar as it goes.
  if ((recorder_ || stream_) && state_ == RunState::FrameLoop) {
    if (!statusTimer_) {
      statusTimer_ = new QTimer(this);
      statusTimer_->setInterval(1000);
      connect(statusTimer_, &QTimer::timeout, this, [this] { ShowRunStatus(); });
    }
    statusTimer_->start();
  }
  Running.store(1);
  // A board that was not prepared runs nothing: its start fails when the wake-up ends.
  RunInProgress.store(ctx.AdapterCount == 0 || ctx.BoardReady);
  if (ctx.AdapterCount == 0) DecideRunStart(RunStart::Started);
  hAcquireEvent.Set();
}

void TForm1::DecideRunStart(RunStart outcome, std::string failure) {
  if (runStart_ != RunStart::Pending) return;
  runStart_ = outcome;
  runStartFailure_ = std::move(failure);
  emit RunStartDecided();
}

void TForm1::Button2Click() {
  DaqThread->AinContext.StopRequested.store(1);
  Running.store(0);
  Button2->setEnabled(false);
  if (replay_) replay_->SetRunning(false);
  if (loopTimer_) loopTimer_->stop();
  if (state_ == RunState::RunAfterWakeUp || state_ == RunState::RunQueued) {
    // That run never began: nothing of it to end or release.
    state_ = state_ == RunState::RunAfterWakeUp ? RunState::WakeUp : RunState::Idle;
    Button1->setEnabled(true);
    DecideRunStart(RunStart::Failed, "Acquisition not started: Stop came first");
    return;
  }
  if (state_ == RunState::FrameLoop || state_ == RunState::FrameLoopStopping) {
    state_ = RunState::FrameLoopStopping;  // RunEnded releases the board once the loop has ended
    return;
  }
  ReleaseBoard();
}

void TForm1::ReleaseBoard() {
  CloseBoard(&DaqThread->AinContext);
  Button1->setEnabled(true);
}

void TForm1::RunEnded(bool frameLoopRan, const std::string& endReason) {
  const RunState ended = state_;
  RunInProgress.store(false);
  if (ended == RunState::RunAfterWakeUp) {
    // Queued: the worker, blocked in this call, goes back to its wait first.
    state_ = RunState::RunQueued;
    QMetaObject::invokeMethod(this, [this] {
      if (state_ != RunState::RunQueued) return;  // Stop came first
      StartRun();
    }, Qt::QueuedConnection);
  } else {
    state_ = RunState::Idle;
    // This wake-up was the last Run's own: if it has not begun by now, it never will.
    std::string why = frameLoopRan ? endReason : lastInitLine_;
    if (why.empty()) why = "the board could not be prepared";
    if (why.rfind("Acquisition ", 0) != 0) why = kNotStarted + why;
    DecideRunStart(RunStart::Failed, std::move(why));
  }
  if (replay_) replay_->SetRunning(false);
  if (frameLoopRan && statusTimer_ && statusTimer_->isActive()) statusTimer_->stop();
  ShowRunStatus();
  if (ended == RunState::FrameLoopStopping) {
    ReleaseBoard();
  } else if (replay_ && ended == RunState::FrameLoop && frameLoopRan) {
    // A replay that ended by itself (its file's end, or a file that changed) needs no Stop:
    // the window is ready for the next Run, and a looping replay starts it.
    Running.store(0);
    ReleaseBoard();
    Button2->setEnabled(false);
    if (endReason == kReplayFinished && replay_->Loop())
      QMetaObject::invokeMethod(this, [this] {
        if (state_ == RunState::Idle && Button1->isEnabled()) StartLoopPass();
      }, Qt::QueuedConnection);
  }
  emit WorkerRunEnded();
}

void TForm1::StartLoopPass() {
  const bool records = nextRecordPath_ ? !nextRecordPath_->empty() : recorder_ != nullptr;
  const uint32_t wait = records ? loopPace_.Wait(tickCount_()) : 0;
  if (wait == 0) {
    PressRun();
    return;
  }
  if (!loopPaceTold_) {
    Log(kLoopPaceLine);
    loopPaceTold_ = true;
  }
  // Until it begins, the pass is a Run that waits, as one after a wake-up: Stop cancels it.
  runStart_ = RunStart::Pending;
  runStartFailure_.clear();
  state_ = RunState::RunQueued;
  Button1->setEnabled(false);
  Button2->setEnabled(true);
  if (!loopTimer_) {
    loopTimer_ = new QTimer(this);
    loopTimer_->setSingleShot(true);
    connect(loopTimer_, &QTimer::timeout, this, &TForm1::LoopPassDue);
  }
  loopTimer_->start(static_cast<int>(wait));
}

void TForm1::LoopPassDue() {
  if (state_ != RunState::RunQueued) return;  // Stop came first
  // By the pace's own clock, which need not be the timer's.
  if (const uint32_t wait = loopPace_.Wait(tickCount_()); wait > 0) {
    loopTimer_->start(static_cast<int>(wait));
    return;
  }
  StartRun();
}

void TForm1::WorkerFinished() {
  const std::exception_ptr fault = DaqThread ? DaqThread->FatalException() : nullptr;
  if (!fault) return;
  std::string what = "unknown error";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  const std::string line = "Acquisition worker failed: " + what;
  Log(line);
  // The worker has gone: its recording and its stream end here, with what reached them.
  for (const std::string& report : taps_.EndRun(line)) Log(report);
  // No loop runs any more: a release that waited for it can run now.
  RunEnded(true, line);
}

void TForm1::iPlot1LimitLine1PositionChange(int, double, double NewValue) {
  ShowLimitReadout(iPlot1, NewValue);
  taps_.SetLevel(0, NewValue);
}
void TForm1::iPlot2LimitLine1PositionChange(int, double, double NewValue) {
  ShowLimitReadout(iPlot2, NewValue);
  taps_.SetLevel(1, NewValue);
}
void TForm1::iPlot3LimitLine1PositionChange(int, double, double NewValue) {
  ShowLimitReadout(iPlot3, NewValue);
  taps_.SetLevel(2, NewValue);
}

bool TForm1::Mark(std::string label, std::string& why) {
  if (RunInProgress.load() && LastRunSource.load() == RunSource::Simulation) {
    why = "the simulation is neither recorded nor streamed: a mark has nowhere to go";
    return false;
  }
  return taps_.Mark(std::move(label), why);
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only the status bar follows the window: along the bottom edge, full width.
  StatusBar1->setGeometry(0, height() - 19, width(), 19);
}
