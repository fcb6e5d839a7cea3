// SPDX-License-Identifier: GPL-3.0-or-later
#include "TForm1.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>
#include <QTimer>
#include <string>

#include "ChartFeeding.h"
#include "ChartSetup.h"
#include "LineServer.h"
#include "ReplaySource.h"
#include "ReplayTransport.h"
#include "ScopeFeed.h"
#include "ScopeWindow.h"
#include "TKestrixThread.h"
#include "TiPlot.h"
#include "TiSwitchLed.h"

TForm1::TForm1(const KxDriverApi& api, uint16_t port, QWidget* parent, const Clock& clock)
    : QWidget(parent),
      scopeFeed_(std::make_unique<ScopeFeed>()),
      session_(std::make_unique<Session>(api, port, clock)),
      IdTCPServer1(&session_->Server()),
      DaqThread(session_->DaqThread),
      hAcquireEvent(session_->hAcquireEvent),
      Running(session_->Running),
      VoltsBuffer(session_->VoltsBuffer),
      clock_(clock) {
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
  // end: the oldest lines go (standard output keeps every one its reader takes).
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


  // The view's side of the session: its log lines, its state, its frames.
  connect(session_.get(), &Session::LineLogged, this, [this](const std::string& line) {
    Memo1->appendPlainText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  });
  connect(session_.get(), &Session::StateChanged, this, &TForm1::FollowState);
  connect(session_.get(), &Session::FrameToDraw, this, [this](const double* firstChannel, int32_t scans) {
    PlotFrame({iPlot1, iPlot2, iPlot3}, firstChannel, 1, scans);
    if (replayBar_) replayBar_->FrameDrawn();
  });
  connect(session_.get(), &Session::SimulationStep, this, [this] {
    PlotSimulated({iPlot1, iPlot2, iPlot3});
    scopeFeed_->OfferSimulated();
  });
  session_->AddViewer(scopeFeed_.get());
  // The Scope: a key, and the window's context menu, so the designed window shows nothing new.
  scopeAction_ = new QAction("&Scope", this);
  scopeAction_->setObjectName("ScopeAction");
  scopeAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  scopeAction_->setShortcutContext(Qt::WindowShortcut);
  connect(scopeAction_, &QAction::triggered, this, &TForm1::OpenScope);
  addAction(scopeAction_);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(session_.get(), &Session::RecordingFailed, this,
          [this](const std::string& line) { StatusBar1->showMessage(QString::fromStdString(line)); });
  connect(session_.get(), &Session::RecordingChanged, this, [this] { ShowRunStatus(); });
  connect(session_.get(), &Session::WorkerRunEnded, this, [this] {
    if (statusTimer_ && statusTimer_->isActive()) statusTimer_->stop();
    ShowRunStatus();
  });

  FormCreate();
}

TForm1::~TForm1() {
  FormDestroy();
  // A child window, but one that uses the session and the feed: gone before they are.
  delete scope_;
  scope_ = nullptr;
}

void TForm1::FormCreate() {
  SetUpCharts(iPlot1, iPlot2, iPlot3);
  // Each chart's limit line is a level on channel 0 for the events of recorded and streamed runs.
  int index = 0;
  for (TiPlot* plot : {iPlot1, iPlot2, iPlot3}) session_->SetLevel(index++, plot->Limit(0)->Line1Position());
  session_->Start();
}

void TForm1::FormDestroy() {
  // The Scope keeps its settings as when closed by hand.
  if (scope_ && scope_->isVisible()) scope_->close();
  // The run ends and the worker goes while the charts it draws into still exist.
  session_->Shutdown();
}

void TForm1::FollowState() {
  const RunState state = session_->State();
  Button1->setEnabled(session_->CanRun());
  Button2->setEnabled(session_->CanStop());
  const bool frameLoop = state == RunState::FrameLoop;
  if (frameLoop && shownState_ != RunState::FrameLoop) {
    ShowRunStatus(false);  // the taps still hold the last run's figures: the timer shows this one's
    // A run that records or streams shows its file and events in the status bar as it goes.
    if (session_->Recorded() || session_->Streamed()) {
      if (!statusTimer_) {
        statusTimer_ = new QTimer(this);
        statusTimer_->setInterval(1000);
        connect(statusTimer_, &QTimer::timeout, this, [this] { ShowRunStatus(); });
      }
      statusTimer_->start();
    }
  }
  shownState_ = state;
}

QString TForm1::NextRunRecording() const {
  if (!session_->RecordingSetUp()) return {};
  const std::optional<std::string> file = session_->NextRunFile();
  if (!file) return {};
  if (file->empty()) return "Next run is not recorded";
  return "Next run records to " + QFileInfo(QString::fromStdString(*file)).fileName();
}

void TForm1::ShowRunStatus(bool withProgress) {
  // A run's progress while its frame loop runs; where the next run records when that is not
  // what this run does, or between runs.
  const RunState state = session_->State();
  const bool frameLoop = state == RunState::FrameLoop || state == RunState::FrameLoopStopping;
  QStringList parts;
  if (frameLoop) {
    if (!session_->Recorded() && session_->RecordingSetUp()) parts << "Not recorded";
    if (withProgress) AddRunProgress(parts);
  }
  if (!frameLoop || session_->NextRunChangePending()) {
    if (const QString next = NextRunRecording(); !next.isEmpty()) parts << next;
  }
  if (parts.isEmpty()) {
    StatusBar1->clearMessage();  // empty, as whenever nothing is recorded
  } else {
    StatusBar1->showMessage(parts.join("   "));
  }
}

void TForm1::AddRunProgress(QStringList& parts) const {
  const RunStatus status = session_->Snapshot();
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

void TForm1::ReplayFrom(const KxReplayApi& replayApi, const KxReplayInfo& info, std::string path) {
  session_->ReplayFrom(replayApi, info, std::move(path));
  ReplaySource& source = *session_->Replay();
  replayBar_ = new ReplayTransport(source, this, clock_);
  // Under the charts, in the window's free band above the buttons and the log.
  replayBar_->setGeometry(62, 396, 513, 56);
  replayBar_->show();
  ShowReplayedFile();
  connect(&source, &ReplaySource::FileChanged, this, &TForm1::ShowReplayedFile);
  // A File menu in the band above the charts, only while replaying.
  auto* menuBar = new QMenuBar(this);
  menuBar->setObjectName("ReplayMenu");
  QMenu* file = menuBar->addMenu("&File");
  QAction* open = file->addAction("&Open recording...");
  open->setShortcut(QKeySequence::Open);
  open->setShortcutContext(Qt::WindowShortcut);
  addAction(open);
  connect(open, &QAction::triggered, this, &TForm1::OpenRecordingDialog);
  menuBar->addMenu("&View")->addAction(scopeAction_);
  menuBar->setGeometry(0, 0, width(), 20);
  menuBar->show();
}

void TForm1::OpenScope() {
  if (!scope_) {
    // A window of its own: it may outlive a glance at the main window, never the session.
    scope_ = new ScopeWindow(*scopeFeed_, *session_, this);
  }
  scope_->show();
  scope_->raise();
  scope_->activateWindow();
}

void TForm1::ShowReplayedFile() {
  setWindowTitle("Kestrix Analog Input - " + QString::fromStdString(session_->Replay()->FileName()));
}

void TForm1::OpenRecordingDialog() {
  const QString path = QFileDialog::getOpenFileName(this, "Open recording", QString(),
                                                    "Recordings (*.wav *.WAV *.csv *.CSV);;All files (*)");
  if (path.isEmpty()) return;
  const QByteArray bytes = QFile::encodeName(path);
  std::string why;
  if (!session_->OpenRecording(bytes.toStdString(), why))
    QMessageBox::warning(this, "Open recording", QString("Cannot replay %1: %2").arg(path, QString::fromStdString(why)));
}

void TForm1::Button1Click() { session_->Run(); }

void TForm1::Button2Click() { session_->Stop(); }

void TForm1::iPlot1LimitLine1PositionChange(int, double, double NewValue) {
  ShowLimitReadout(iPlot1, NewValue);
  session_->SetLevel(0, NewValue);
}
void TForm1::iPlot2LimitLine1PositionChange(int, double, double NewValue) {
  ShowLimitReadout(iPlot2, NewValue);
  session_->SetLevel(1, NewValue);
}
void TForm1::iPlot3LimitLine1PositionChange(int, double, double NewValue) {
  ShowLimitReadout(iPlot3, NewValue);
  session_->SetLevel(2, NewValue);
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only the status bar follows the window: along the bottom edge, full width.
  StatusBar1->setGeometry(0, height() - 19, width(), 19);
}
