// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QElapsedTimer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Board.h"
#include "ControlProtocol.h"
#include "ReplayApi.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;

// A replay's transport: the bar under the charts (play or pause, speed, the position to drag,
// loop, and where the replay stands), its keys, and the replay library's calls they make.
// Shown only when the program replays. GUI thread, but for EndedBy and Status.
//
// Its keys (space, Left, Right, Home, End) act whichever control of the program has the focus
// (the log keeps it after a click), but in a text field, or while a dialog is open.
class ReplayTransport : public QWidget {
  Q_OBJECT
 public:
  // The speeds offered, as factors of the file's rate; 0: as fast as the frames are taken.
  static constexpr double kSpeeds[] = {0.25, 0.5, 1, 2, 4, 8, 16, 0};

  // `api` and `info` as the replay library opened `path`; the keys are the window's.
  ReplayTransport(const KxReplayApi& api, const KxReplayInfo& info, std::string path, QWidget* window);

  // Another file in place of this one, between runs: false with why (the library's line)
  // when it cannot be played, and then nothing changes.
  bool Open(std::string path, std::string& why);

  SourceShape Shape() const;
  // The file's name, as runs name what they replay, and its path.
  std::string FileName() const;
  std::string Path() const;

  // The line for a run that the library ended (its ending event bits): "Replay finished" at
  // the file's end, the file and why when it can no longer be read. Worker thread.
  std::string EndedBy(uint32_t events) const;
  // The whole number in the file of the frame KxGetFrame just gave as `frameInfo` (its low 32
  // bits). Worker thread.
  uint64_t FrameTaken(uint32_t frameInfo) const;
  // Run: a replay that stands at the file's end plays again from its start.
  void BeforeRun();

  // What the bar and the keys do, for scripts too. False with the reason when refused.
  // SetPlaying is play or pause: it takes effect while a run plays the file, and a run
  // begins paused after a pause.
  bool Seek(uint64_t frame, std::string& why);
  bool SetSpeed(double speed, std::string& why);
  void SetPlaying(bool playing);
  // The play button and space: pause, or play on; with no run, ask for one (RunWanted).
  void PlayOrPause();
  // A run plays the file (its frame loop runs) or no longer does. Set by the window.
  void SetRunning(bool running);
  void SetLoop(bool loop);
  bool Loop() const { return loopOn_.load(); }
  uint64_t Position() const;
  // How fast the replay played over the last second or so, as a factor of the file's rate
  // (the library's measure); none outside a run that plays. Below the speed set when the
  // frames could not be taken that fast (a file waits for the program, its recording and its
  // stream); as fast as possible, how fast that is. Any thread.
  std::optional<double> SpeedReached() const;
  // Where the replay stands, for status. Any thread.
  ControlStatus::Replay Status() const;
  // The window drew a frame: the bar shows the position with it, so that its repaint is part
  // of the charts' one instead of one of its own.
  void FrameDrawn();

 signals:
  // Play was pressed with no run: the window starts one as Run does.
  void RunWanted();
  // A paused run plays again.
  void Resumed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The action of a key of the transport; false when `key` is none of them.
  bool ActOnKey(int key, bool autoRepeat);
  void ShowPlaying();
  void ShowPosition();
  // The speed the replay reached, beside the speed asked, only when it tells something.
  void ShowSpeedReached();
  // "time / length   frame N of M" for a frame of the file.
  QString PositionText(uint64_t frame) const;
  void Step(double seconds);

  void ShowFile();

  KxReplayApi api_;
  // Replaced by Open on the GUI thread; Status reads them from the control thread.
  mutable std::mutex fileMutex_;
  KxReplayInfo info_;
  std::string path_;
  // Written on the GUI thread; Status reads them from the control thread.
  std::atomic<bool> playing_{true};   // not paused
  std::atomic<bool> running_{false};  // a run plays the file
  std::atomic<double> speed_{1.0};
  std::atomic<bool> loopOn_{false};
  QPushButton* play_;
  QComboBox* speedBox_;
  QSlider* slider_;
  QCheckBox* loop_;
  QLabel* where_;
  QLabel* reached_;
  QWidget* window_;
  QTimer* poll_;
  uint64_t shown_ = UINT64_MAX;  // the position the bar shows
  QElapsedTimer sinceShown_;     // since the bar last changed
  QElapsedTimer sinceDrawn_;     // since the window last drew a frame
};

// "Replay finished": the line of a replay that reached its file's end.
inline constexpr char kReplayFinished[] = "Replay finished";
