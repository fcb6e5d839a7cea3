// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QWidget>
#include <cstdint>
#include <optional>

#include "Clock.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;
class ReplaySource;

// A replay's transport: the bar under the charts (play or pause, speed, the position to drag,
// loop, and where the replay stands) and its keys. It draws the replayed file's state and
// hands what the user does to the ReplaySource; it holds no state of the replay's own.
// Shown only when the program replays. Main thread.
//
// Its keys (space, Left, Right, Home, End) act whichever control of the program has the focus
// (the log keeps it after a click), but in a text field, or while a dialog is open.
class ReplayTransport : public QWidget {
  Q_OBJECT
 public:
  // The speeds offered, as factors of the file's rate; 0: as fast as the frames are taken.
  static constexpr double kSpeeds[] = {0.25, 0.5, 1, 2, 4, 8, 16, 0};
  // How often, in ms, the bar shows a new position while the replay moves.
  static constexpr int kShowEveryMs = 500;

  // The keys are `window`'s; `clock` times the bar's updates. `source` and `clock` must
  // outlive the bar.
  ReplayTransport(ReplaySource& source, QWidget* window, const Clock& clock = Clock::Steady());

  // The window drew a frame: the bar shows the position with it, so that its repaint is part
  // of the charts' one instead of one of its own.
  void FrameDrawn();
  // What the bar's timer does twice a second: shows where a replay stands that no drawn
  // frame has shown for half a second (paused, stopped, or just sought).
  void Poll();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The action of a key of the transport; false when `key` is none of them.
  bool ActOnKey(int key, bool autoRepeat);
  void ShowPlaying();
  void ShowSpeed();
  void ShowPosition();
  // The speed the replay reached, beside the speed asked, only when it tells something.
  void ShowSpeedReached();
  // "time / length   frame N of M" for a frame of the file.
  QString PositionText(uint64_t frame) const;
  void ShowFile();
  bool Expired(const std::optional<Clock::time_point>& since) const;

  ReplaySource& source_;
  const Clock& clock_;
  QPushButton* play_;
  QComboBox* speedBox_;
  QSlider* slider_;
  QCheckBox* loop_;
  QLabel* where_;
  QLabel* reached_;
  QWidget* window_;
  QTimer* poll_;
  uint64_t shown_ = UINT64_MAX;                // the position the bar shows
  std::optional<Clock::time_point> shownAt_;   // when the bar last changed
  std::optional<Clock::time_point> drawnAt_;   // when the window last drew a frame
};
