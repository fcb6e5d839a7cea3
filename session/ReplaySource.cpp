// SPDX-License-Identifier: GPL-3.0-or-later
#include "ReplaySource.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "EventsFile.h"

// Plays one recorded file through the replay library's functions. Speed and play or pause go both
// to the library and into atomics, so Open can apply them to the next file; loop is kept only
// here, for the session to read. The session calls BeforeRun ahead of a run, and EndedBy leaves
// the reason for its end in LastEnd.
ReplaySource::ReplaySource(const KxReplayApi& api, const KxReplayInfo& info, std::string path, QObject* parent)
    : QObject(parent), api_(api), info_(info), path_(std::move(path)) {
  ReadMarks();
}

void ReplaySource::ReadMarks() {
  marksNote_.clear();
  // The leading :: picks the free function, which this method's name would otherwise hide.
  marks_ = ::ReadMarks(Path() + kEventsFileSuffix, marksNote_);
}

bool ReplaySource::Open(std::string path, std::string& why) {
  // Filled apart from info_, so a failed open leaves the current file's details untouched.
  KxReplayInfo info{};
  char message[1024] = {};
  if (api_.KxReplayOpen(path.c_str(), &info, message, sizeof message) == 0) {
    why = message;
    return false;
  }
  {
    // Released before ReadMarks, whose call to Path takes this same non-recursive mutex and would
    // deadlock.
    std::lock_guard lock(fileMutex_);
    info_ = info;
    path_ = std::move(path);
  }
  ReadMarks();
  // The library opens a file playing at 1x: it keeps the speed and play or pause set here.
  api_.KxReplaySetSpeed(speed_.load());
  SetPlaying(playing_.load());
  emit FileChanged();
  return true;
}

SourceShape ReplaySource::Shape() const {
  std::lock_guard lock(fileMutex_);
  SourceShape shape;
  shape.Channels = info_.Channels;
  shape.ScansPerFrame = info_.ScansPerFrame;
  shape.ScanRate = info_.ScanRate;
  return shape;
}

KxReplayInfo ReplaySource::Info() const {
  std::lock_guard lock(fileMutex_);
  return info_;
}

std::string ReplaySource::Path() const {
  std::lock_guard lock(fileMutex_);
  return path_;
}

std::string ReplaySource::FileName() const {
  std::lock_guard lock(fileMutex_);
  return std::filesystem::path(path_).filename().string();
}

std::string ReplaySource::EndedBy(uint32_t events) {
  // Tested first, so a run with both bits set counts as unreadable, not finished.
  if ((events & KX_EVENT_FAULT) != 0) {
    char why[1024] = {};
    api_.KxReplayGetError(why, sizeof why);
    lastEnd_ = ReplayEnd::Unreadable;
    return std::string("Replay ended: ") + why;
  }
  if ((events & KX_EVENT_HALTED) != 0) {
    lastEnd_ = ReplayEnd::Finished;
    return kReplayFinished;
  }
  return "";
}

void ReplaySource::BeforeRun() {
  lastEnd_ = ReplayEnd::None;
  // In a file of 500 frames, position 500 is the end. This seeks in the library directly, so
  // Sought is not emitted.
  if (Position() >= Info().Frames) api_.KxReplaySeek(0);
}

bool ReplaySource::Seek(uint64_t frame, std::string& why) {
  const uint64_t frames = Info().Frames;
  // A frame equal to the count is allowed: it is the end position, from which BeforeRun starts
  // over.
  if (frame > frames) {
    why = "frame " + std::to_string(frame) + " is past the file's end (" + std::to_string(frames) + " frames)";
    return false;
  }
  api_.KxReplaySeek(frame);
  emit Sought();
  return true;
}

bool ReplaySource::SetSpeed(double speed, std::string& why) {
  // The library judges the range; a refused speed never reaches speed_.
  if (api_.KxReplaySetSpeed(speed) == 0) {
    why = "speed must be from 0.25 to 16, or 0 for as fast as possible";
    return false;
  }
  speed_ = speed;
  emit SpeedChanged();
  return true;
}

void ReplaySource::SetPlaying(bool playing) {
  // Worked out before playing_ is overwritten, so a second play during a run does not emit Resumed
  // again.
  const bool resumed = playing && !playing_.load() && running_.load();
  playing_ = playing;
  api_.KxReplaySetPlaying(playing ? 1 : 0);
  emit PlayingChanged();
  if (resumed) emit Resumed();
}

void ReplaySource::PlayOrPause() {
  if (running_.load()) {
    SetPlaying(!playing_.load());
    return;
  }
  // Set before RunWanted, since the run it starts would otherwise begin paused.
  SetPlaying(true);
  emit RunWanted();
}

void ReplaySource::Step(double seconds) {
  const KxReplayInfo info = Info();
  // With 1000 scans a second and 100 per frame, 2 seconds are 20 frames.
  const double frames = seconds * info.ScanRate / std::max(info.ScansPerFrame, 1);
  // Clamped while still a double: a step back past the start would be negative, which the unsigned
  // conversion cannot hold.
  const double to = std::clamp(static_cast<double>(Position()) + frames, 0.0, static_cast<double>(info.Frames));
  std::string why;
  Seek(static_cast<uint64_t>(std::llround(to)), why);
}

void ReplaySource::SetRunning(bool running) {
  // The session may report the same end twice, at Stop and at the wake-up's end; only a real
  // change is signalled.
  if (running_.exchange(running) != running) emit PlayingChanged();
}

void ReplaySource::SetLoop(bool loop) {
  if (loopOn_.exchange(loop) != loop) emit LoopChanged();
}

ControlStatus::Replay ReplaySource::Status() const {
  ControlStatus::Replay r;
  r.File = FileName();
  r.Position = Position();
  r.SpeedReached = SpeedReached();
  const KxReplayInfo info = Info();
  r.Frames = info.Frames;
  r.Seconds = static_cast<double>(info.Scans) / info.ScanRate;
  r.Speed = speed_.load();
  r.Playing = playing_.load() && running_.load();  // the frames move
  r.Loop = loopOn_.load();
  return r;
}

uint64_t ReplaySource::Position() const {
  uint64_t frame = 0;
  api_.KxReplayGetPosition(&frame);
  return frame;
}

uint64_t ReplaySource::FrameTaken(uint32_t frameInfo) const {
  uint64_t frame = 0;
  // The library's full number counts only if its low 32 bits match: 4294967301 fits a frameInfo of
  // 5. Otherwise frameInfo itself is returned.
  if (api_.KxReplayGetFrameTaken(&frame) != 0 && static_cast<uint32_t>(frame) == frameInfo) return frame;
  return frameInfo;
}

std::optional<double> ReplaySource::SpeedReached() const {
  double speed = 0;
  if (api_.KxReplayGetSpeedReached(&speed) == 0) return std::nullopt;
  return speed;
}
