// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QObject>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "ControlProtocol.h"
#include "FrameEvents.h"
#include "ReplayApi.h"

// Why a replay's frame loop ended, as a value.
enum class ReplayEnd { None, Finished, Unreadable };

// "Replay finished": the line of a replay that reached its file's end.
inline constexpr char kReplayFinished[] = "Replay finished";

// A recorded file played through the replay library in place of a board: its shape, its
// marks, how it plays (play or pause, speed, loop, position) and why it ended. What the
// transport bar, its keys and the control socket's replay requests act on; it shows nothing.
// Main thread, but for the calls marked otherwise.
class ReplaySource : public QObject {
  Q_OBJECT
 public:
  // `api` and `info` as the replay library opened `path`.
  ReplaySource(const KxReplayApi& api, const KxReplayInfo& info, std::string path, QObject* parent = nullptr);

  // Another file in place of this one, between runs: false with why (the library's line)
  // when it cannot be played, and then nothing changes.
  bool Open(std::string path, std::string& why);

  SourceShape Shape() const;
  KxReplayInfo Info() const;
  // The file's name, as runs name what they replay, and its path. Any thread.
  std::string FileName() const;
  std::string Path() const;
  // The marks recorded beside the file (its events file), read when it was opened, and the
  // one line that says which were left out ("" when none was).
  const std::vector<RecordedMark>& Marks() const { return marks_; }
  const std::string& MarksNote() const { return marksNote_; }

  // The line for a run that the library ended (its ending event bits): "Replay finished" at
  // the file's end, the file and why when it can no longer be read; "" for bits of its own
  // that a board has too. Notes the end as a value (LastEnd). Worker thread.
  std::string EndedBy(uint32_t events);
  ReplayEnd LastEnd() const { return lastEnd_.load(); }
  // The whole number in the file of the frame KxGetFrame just gave as `frameInfo` (its low 32
  // bits). Worker thread.
  uint64_t FrameTaken(uint32_t frameInfo) const;
  // Run: a replay that stands at the file's end plays again from its start.
  void BeforeRun();

  // What the bar, its keys and scripts do. False with the reason when refused. SetPlaying is
  // play or pause: it takes effect while a run plays the file, and a run begins paused after
  // a pause.
  bool Seek(uint64_t frame, std::string& why);
  bool SetSpeed(double speed, std::string& why);
  void SetPlaying(bool playing);
  // The play button and space: pause, or play on; with no run, ask for one (RunWanted).
  void PlayOrPause();
  // Steps `seconds` of the file from the position, within the file.
  void Step(double seconds);
  // A run plays the file (its frame loop runs) or no longer does. Set by the session.
  void SetRunning(bool running);
  void SetLoop(bool loop);

  bool Loop() const { return loopOn_.load(); }
  bool Playing() const { return playing_.load(); }
  bool Running() const { return running_.load(); }
  double Speed() const { return speed_.load(); }
  // Any thread.
  uint64_t Position() const;
  // How fast the replay played over the last second or so, as a factor of the file's rate
  // (the library's measure); none outside a run that plays. Any thread.
  std::optional<double> SpeedReached() const;
  // Where the replay stands, for status. Any thread.
  ControlStatus::Replay Status() const;

 signals:
  // Another file is played.
  void FileChanged();
  // Play or pause, running, speed or loop changed; the position was moved by a seek.
  void PlayingChanged();
  void SpeedChanged();
  void LoopChanged();
  void Sought();
  // Play was pressed with no run: the session starts one as Run does.
  void RunWanted();
  // A paused run plays again.
  void Resumed();

 private:
  void ReadMarks();

  KxReplayApi api_;
  // Replaced by Open on the main thread; Status reads them from the control thread.
  mutable std::mutex fileMutex_;
  KxReplayInfo info_;
  std::string path_;
  std::vector<RecordedMark> marks_;  // main thread, between runs
  std::string marksNote_;
  // Written on the main thread; Status reads them from the control thread.
  std::atomic<bool> playing_{true};   // not paused
  std::atomic<bool> running_{false};  // a run plays the file
  std::atomic<double> speed_{1.0};
  std::atomic<bool> loopOn_{false};
  std::atomic<ReplayEnd> lastEnd_{ReplayEnd::None};
};
