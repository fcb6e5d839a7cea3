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
#include <chrono>
#include <cmath>
#include <string>

#include "ReplaySource.h"

namespace {

QString ClockText(double seconds) {
  const auto tenths = static_cast<long long>(std::floor(std::max(seconds, 0.0) * 10));
  return QString("%1:%2.%3")
      .arg(tenths / 600, 2, 10, QChar('0'))
      .arg(tenths / 10 % 60, 2, 10, QChar('0'))
      .arg(tenths % 10);
}

}  // namespace

ReplayTransport::ReplayTransport(ReplaySource& source, QWidget* window, const Clock& clock)
    : QWidget(window), source_(source), clock_(clock), window_(window) {
  setObjectName("ReplayTransport");
  play_ = new QPushButton("Play", this);  // nothing plays until a run does
  play_->setObjectName("ReplayPlay");
  speedBox_ = new QComboBox(this);
  speedBox_->setObjectName("ReplaySpeed");
  for (double s : kSpeeds) speedBox_->addItem(s == 0 ? QString("As fast as possible") : QString("%1x").arg(s), s);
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

  connect(play_, &QPushButton::clicked, &source_, &ReplaySource::PlayOrPause);
  connect(loop_, &QCheckBox::toggled, &source_, &ReplaySource::SetLoop);
  connect(speedBox_, &QComboBox::activated, this, [this](int index) {
    std::string why;
    source_.SetSpeed(speedBox_->itemData(index).toDouble(), why);
  });
  // Dragging shows where it would go; letting go (or a click or key on the slider) goes there.
  connect(slider_, &QSlider::sliderMoved, this,
          [this](int frame) { where_->setText(PositionText(static_cast<uint64_t>(std::max(frame, 0)))); });
  connect(slider_, &QSlider::valueChanged, this, [this](int frame) {
    if (slider_->isSliderDown() || static_cast<uint64_t>(frame) == source_.Position()) return;
    std::string why;
    source_.Seek(static_cast<uint64_t>(frame), why);
  });
  connect(slider_, &QSlider::sliderReleased, this, [this] {
    std::string why;
    source_.Seek(static_cast<uint64_t>(slider_->value()), why);
  });
  // What scripts and the keys change shows here as what the bar changes does.
  connect(&source_, &ReplaySource::PlayingChanged, this, &ReplayTransport::ShowPlaying);
  connect(&source_, &ReplaySource::SpeedChanged, this, &ReplayTransport::ShowSpeed);
  connect(&source_, &ReplaySource::LoopChanged, this, [this] {
    if (loop_->isChecked() != source_.Loop()) loop_->setChecked(source_.Loop());
  });
  connect(&source_, &ReplaySource::Sought, this, &ReplayTransport::ShowPosition);
  connect(&source_, &ReplaySource::FileChanged, this, [this] {
    ShowFile();
    ShowPosition();
  });

  // Keys: space plays or pauses, Left and Right step 5 s, Home and End go to the file's start
  // and end. Seen before any control takes them (a shortcut would lose them to the log).
  qApp->installEventFilter(this);

  ShowSpeed();
  ShowPlaying();
  loop_->setChecked(source_.Loop());
  ShowFile();
  poll_ = new QTimer(this);
  // A repaint of the bar costs about 0.35 ms with the charts' and twice that on its own (by
  // profile): while frames are drawn the bar changes with them, twice a second; the timer
  // serves a paused or stopped replay and a seek's end.
  poll_->setInterval(kShowEveryMs);
  connect(poll_, &QTimer::timeout, this, &ReplayTransport::Poll);
  poll_->start();
  ShowPosition();
}

bool ReplayTransport::Expired(const std::optional<Clock::time_point>& since) const {
  return !since || clock_.Now() - *since >= std::chrono::milliseconds(kShowEveryMs);
}

void ReplayTransport::Poll() {
  if (Expired(drawnAt_)) ShowPosition();
}

void ReplayTransport::ShowFile() {
  shown_ = UINT64_MAX;  // another length: shown anew
  const KxReplayInfo info = source_.Info();
  // The position's text at its widest for this file, as the label's fixed size: a label of
  // fixed size repaints itself when its text changes, without laying out the bar again.
  auto eights = [](QString text) {
    for (QChar& c : text)
      if (c.isDigit()) c = QChar('8');
    return text;
  };
  where_->setText(eights(PositionText(info.Frames)));
  where_->setFixedSize(where_->sizeHint());
  // A shorter file clamps the slider's value: that is no seek.
  const QSignalBlocker quiet(slider_);
  slider_->setRange(0, static_cast<int>(std::min<uint64_t>(info.Frames, INT32_MAX)));
  // A page is the keys' step: 5 s.
  slider_->setPageStep(std::max(1, static_cast<int>(std::lround(5 * info.ScanRate / std::max(info.ScansPerFrame, 1)))));
}

void ReplayTransport::ShowSpeed() {
  const double speed = source_.Speed();
  const int index = speedBox_->findData(speed);
  if (index >= 0) {
    speedBox_->setCurrentIndex(index);
  } else {
    speedBox_->setCurrentIndex(-1);
    speedBox_->setPlaceholderText(QString("%1x").arg(speed));
  }
}

void ReplayTransport::ShowPlaying() { play_->setText(source_.Playing() && source_.Running() ? "Pause" : "Play"); }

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
      if (!autoRepeat) source_.PlayOrPause();  // held down, it is still one press
      return true;
    case Qt::Key_Left:
      source_.Step(-5);
      return true;
    case Qt::Key_Right:
      source_.Step(5);
      return true;
    case Qt::Key_Home:
      source_.Seek(0, why);
      return true;
    case Qt::Key_End:
      source_.Seek(source_.Info().Frames, why);
      return true;
    default:
      return false;
  }
}

void ReplayTransport::FrameDrawn() {
  drawnAt_ = clock_.Now();
  if (Expired(shownAt_)) ShowPosition();
}

void ReplayTransport::ShowSpeedReached() {
  const std::optional<double> reached = source_.SpeedReached();
  const double asked = source_.Speed();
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
  const uint64_t frame = source_.Position();
  if (shown_ == frame) return;  // paused, or between two frames: nothing to repaint
  shown_ = frame;
  shownAt_ = clock_.Now();
  {
    const QSignalBlocker quiet(slider_);
    slider_->setValue(static_cast<int>(std::min<uint64_t>(frame, INT32_MAX)));
  }
  where_->setText(PositionText(frame));
}

QString ReplayTransport::PositionText(uint64_t frame) const {
  const KxReplayInfo info = source_.Info();
  const double at = static_cast<double>(std::min<uint64_t>(frame * static_cast<uint64_t>(info.ScansPerFrame), info.Scans));
  return QString("%1 / %2   frame %3 of %4")
      .arg(ClockText(at / info.ScanRate))
      .arg(ClockText(static_cast<double>(info.Scans) / info.ScanRate))
      .arg(frame)
      .arg(info.Frames);
}
