// SPDX-License-Identifier: GPL-3.0-or-later
#include "ReplayTransport.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// How often, in ms, the bar shows a new position while the replay moves.
constexpr int kShowEvery = 500;

QString Clock(double seconds) {
  const auto tenths = static_cast<long long>(std::floor(std::max(seconds, 0.0) * 10));
  return QString("%1:%2.%3")
      .arg(tenths / 600, 2, 10, QChar('0'))
      .arg(tenths / 10 % 60, 2, 10, QChar('0'))
      .arg(tenths % 10);
}

}  // namespace

ReplayTransport::ReplayTransport(const KxReplayApi& api, const KxReplayInfo& info, std::string path, QWidget* window)
    : QWidget(window), api_(api), info_(info), path_(std::move(path)), window_(window) {
  setObjectName("ReplayTransport");
  play_ = new QPushButton("Play", this);  // nothing plays until a run does
  play_->setObjectName("ReplayPlay");
  speedBox_ = new QComboBox(this);
  speedBox_->setObjectName("ReplaySpeed");
  for (double s : kSpeeds) speedBox_->addItem(s == 0 ? QString("As fast as possible") : QString("%1x").arg(s), s);
  speedBox_->setCurrentIndex(2);
  reached_ = new QLabel(this);
  reached_->setObjectName("ReplayReached");
  reached_->hide();
  loop_ = new QCheckBox("Loop", this);
  loop_->setObjectName("ReplayLoop");
  where_ = new QLabel(this);
  where_->setObjectName("ReplayPosition");
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName("ReplaySlider");

  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->addWidget(play_);
  top->addWidget(speedBox_);
  top->addWidget(reached_);
  top->addWidget(loop_);
  top->addWidget(where_);
  top->addStretch(1);
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(2);
  rows->addLayout(top);
  rows->addWidget(slider_);

  connect(play_, &QPushButton::clicked, this, &ReplayTransport::PlayOrPause);
  connect(loop_, &QCheckBox::toggled, this, [this](bool on) { loopOn_.store(on); });
  connect(speedBox_, &QComboBox::activated, this, [this](int index) {
    std::string why;
    SetSpeed(speedBox_->itemData(index).toDouble(), why);
  });
  // Dragging shows where it would go; letting go (or a click or key on the slider) goes there.
  connect(slider_, &QSlider::sliderMoved, this,
          [this](int frame) { where_->setText(PositionText(static_cast<uint64_t>(std::max(frame, 0)))); });
  connect(slider_, &QSlider::valueChanged, this, [this](int frame) {
    if (slider_->isSliderDown() || static_cast<uint64_t>(frame) == Position()) return;
    std::string why;
    Seek(static_cast<uint64_t>(frame), why);
  });
  connect(slider_, &QSlider::sliderReleased, this, [this] {
    std::string why;
    Seek(static_cast<uint64_t>(slider_->value()), why);
  });

  // Keys: space plays or pauses, Left and Right step 5 s, Home and End go to the file's start
  // and end. Seen before any control takes them (a shortcut would lose them to the log).
  qApp->installEventFilter(this);

  ShowFile();
  poll_ = new QTimer(this);
  // A repaint of the bar costs about 0.35 ms with the charts' and twice that on its own (by
  // profile): while frames are drawn the bar changes with them, twice a second; the timer
  // serves a paused or stopped replay and a seek's end.
  poll_->setInterval(kShowEvery);
  connect(poll_, &QTimer::timeout, this, [this] {
    if (!sinceDrawn_.isValid() || sinceDrawn_.hasExpired(kShowEvery)) ShowPosition();
  });
  poll_->start();
  ShowPosition();
}

void ReplayTransport::ShowFile() {
  shown_ = UINT64_MAX;  // another length: shown anew
  // The position's text at its widest for this file, as the label's fixed size: a label of
  // fixed size repaints itself when its text changes, without laying out the bar again.
  auto eights = [](QString text) {
    for (QChar& c : text)
      if (c.isDigit()) c = QChar('8');
    return text;
  };
  where_->setText(eights(PositionText(info_.Frames)));
  where_->setFixedSize(where_->sizeHint());
  // A shorter file clamps the slider's value: that is no seek.
  const QSignalBlocker quiet(slider_);
  slider_->setRange(0, static_cast<int>(std::min<uint64_t>(info_.Frames, INT32_MAX)));
  // A page is the keys' step: 5 s.
  slider_->setPageStep(std::max(1, static_cast<int>(std::lround(5 * info_.ScanRate / std::max(info_.ScansPerFrame, 1)))));
}

bool ReplayTransport::Open(std::string path, std::string& why) {
  KxReplayInfo info{};
  char message[1024] = {};
  if (api_.KxReplayOpen(path.c_str(), &info, message, sizeof message) == 0) {
    why = message;
    return false;
  }
  {
    std::lock_guard lock(fileMutex_);
    info_ = info;
    path_ = std::move(path);
  }
  // The library opens a file playing at 1x: it keeps the bar's speed and play or pause.
  api_.KxReplaySetSpeed(speed_.load());
  SetPlaying(playing_.load());
  ShowFile();
  ShowPosition();
  return true;
}

SourceShape ReplayTransport::Shape() const {
  SourceShape shape;
  shape.Channels = info_.Channels;
  shape.ScansPerFrame = info_.ScansPerFrame;
  shape.ScanRate = info_.ScanRate;
  return shape;
}

std::string ReplayTransport::Path() const {
  std::lock_guard lock(fileMutex_);
  return path_;
}

std::string ReplayTransport::FileName() const {
  std::lock_guard lock(fileMutex_);
  return path_.substr(path_.rfind('/') + 1);
}

std::string ReplayTransport::EndedBy(uint32_t events) const {
  if ((events & KX_EVENT_FAULT) != 0) {
    char why[1024] = {};
    api_.KxReplayGetError(why, sizeof why);
    return std::string("Replay ended: ") + why;
  }
  if ((events & KX_EVENT_HALTED) != 0) return kReplayFinished;
  return "";
}

void ReplayTransport::BeforeRun() {
  if (Position() >= info_.Frames) api_.KxReplaySeek(0);
}

bool ReplayTransport::Seek(uint64_t frame, std::string& why) {
  if (frame > info_.Frames) {
    why = "frame " + std::to_string(frame) + " is past the file's end (" + std::to_string(info_.Frames) + " frames)";
    return false;
  }
  api_.KxReplaySeek(frame);
  ShowPosition();
  return true;
}

bool ReplayTransport::SetSpeed(double speed, std::string& why) {
  if (api_.KxReplaySetSpeed(speed) == 0) {
    why = "speed must be from 0.25 to 16, or 0 for as fast as possible";
    return false;
  }
  speed_ = speed;
  const int index = speedBox_->findData(speed);
  if (index >= 0) {
    speedBox_->setCurrentIndex(index);
  } else {
    speedBox_->setCurrentIndex(-1);
    speedBox_->setPlaceholderText(QString("%1x").arg(speed));
  }
  return true;
}

void ReplayTransport::SetPlaying(bool playing) {
  const bool resumed = playing && !playing_.load() && running_.load();
  playing_ = playing;
  api_.KxReplaySetPlaying(playing ? 1 : 0);
  ShowPlaying();
  if (resumed) emit Resumed();
}

void ReplayTransport::PlayOrPause() {
  if (running_.load()) {
    SetPlaying(!playing_.load());
    return;
  }
  SetPlaying(true);
  emit RunWanted();
}

void ReplayTransport::SetRunning(bool running) {
  running_ = running;
  ShowPlaying();
}

void ReplayTransport::ShowPlaying() { play_->setText(playing_.load() && running_.load() ? "Pause" : "Play"); }

namespace {

// A control that types what it is given: the keys are its own. The window's log only shows lines.
bool TakesText(QWidget* w, const QWidget* window) {
  if (qobject_cast<QLineEdit*>(w) != nullptr || qobject_cast<QAbstractSpinBox*>(w) != nullptr) return true;
  if (auto* box = qobject_cast<QComboBox*>(w)) return box->isEditable();
  if (window->isAncestorOf(w)) return false;
  if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) return !edit->isReadOnly();
  if (auto* edit = qobject_cast<QTextEdit*>(w)) return !edit->isReadOnly();
  return false;
}

}  // namespace

bool ReplayTransport::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  // A dialog, a menu or a list that is open has the keys to itself.
  if (QApplication::activeModalWidget() != nullptr || QApplication::activePopupWidget() != nullptr) return false;
  if (TakesText(static_cast<QWidget*>(watched), window_)) return false;
  return ActOnKey(key->key(), key->isAutoRepeat());
}

bool ReplayTransport::ActOnKey(int key, bool autoRepeat) {
  std::string why;
  switch (key) {
    case Qt::Key_Space:
      if (!autoRepeat) PlayOrPause();  // held down, it is still one press
      return true;
    case Qt::Key_Left:
      Step(-5);
      return true;
    case Qt::Key_Right:
      Step(5);
      return true;
    case Qt::Key_Home:
      Seek(0, why);
      return true;
    case Qt::Key_End:
      Seek(info_.Frames, why);
      return true;
    default:
      return false;
  }
}

void ReplayTransport::SetLoop(bool loop) { loop_->setChecked(loop); }

ControlStatus::Replay ReplayTransport::Status() const {
  ControlStatus::Replay r;
  r.File = FileName();
  r.Position = Position();
  r.SpeedReached = SpeedReached();
  std::lock_guard lock(fileMutex_);
  r.Frames = info_.Frames;
  r.Seconds = static_cast<double>(info_.Scans) / info_.ScanRate;
  r.Speed = speed_.load();
  r.Playing = playing_.load() && running_.load();  // the frames move
  r.Loop = loopOn_.load();
  return r;
}

uint64_t ReplayTransport::Position() const {
  uint64_t frame = 0;
  api_.KxReplayGetPosition(&frame);
  return frame;
}

uint64_t ReplayTransport::FrameTaken(uint32_t frameInfo) const {
  uint64_t frame = 0;
  if (api_.KxReplayGetFrameTaken(&frame) != 0 && static_cast<uint32_t>(frame) == frameInfo) return frame;
  return frameInfo;
}

std::optional<double> ReplayTransport::SpeedReached() const {
  double speed = 0;
  if (api_.KxReplayGetSpeedReached(&speed) == 0) return std::nullopt;
  return speed;
}

void ReplayTransport::Step(double seconds) {
  const double frames = seconds * info_.ScanRate / std::max(info_.ScansPerFrame, 1);
  const double to = std::clamp(static_cast<double>(Position()) + frames, 0.0, static_cast<double>(info_.Frames));
  std::string why;
  Seek(static_cast<uint64_t>(std::llround(to)), why);
}

void ReplayTransport::FrameDrawn() {
  sinceDrawn_.start();
  if (!sinceShown_.isValid() || sinceShown_.hasExpired(kShowEvery)) ShowPosition();
}

void ReplayTransport::ShowSpeedReached() {
  const std::optional<double> reached = SpeedReached();
  const double asked = speed_.load();
  // As fast as possible it is the only speed there is to see; at a set speed, only a shortfall
  // (the program, the recording or the stream could not keep up) is worth a look.
  const bool show = reached && (asked == 0 || *reached < asked * 0.95);
  const QString text = show ? QString("reached %1x").arg(*reached, 0, 'f', 1) : QString();
  if (reached_->text() != text) reached_->setText(text);
  if (reached_->isVisible() != show) reached_->setVisible(show);
}

void ReplayTransport::ShowPosition() {
  ShowSpeedReached();
  if (slider_->isSliderDown()) return;  // the user's drag shows where it would go
  const uint64_t frame = Position();
  if (shown_ == frame) return;  // paused, or between two frames: nothing to repaint
  shown_ = frame;
  sinceShown_.start();
  {
    const QSignalBlocker quiet(slider_);
    slider_->setValue(static_cast<int>(std::min<uint64_t>(frame, INT32_MAX)));
  }
  where_->setText(PositionText(frame));
}

QString ReplayTransport::PositionText(uint64_t frame) const {
  const double at = static_cast<double>(std::min<uint64_t>(frame * static_cast<uint64_t>(info_.ScansPerFrame), info_.Scans));
  return QString("%1 / %2   frame %3 of %4")
      .arg(Clock(at / info_.ScanRate))
      .arg(Clock(static_cast<double>(info_.Scans) / info_.ScanRate))
      .arg(frame)
      .arg(info_.Frames);
}
