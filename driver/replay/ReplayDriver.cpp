// SPDX-License-Identifier: GPL-3.0-or-later
// The replay library's own part: the recording it plays, where and how fast, and the source
// that the adapter's clock takes each frame from.
//
// Threads: the program's calls and the clock thread meet in g_transport, under its mutex. A
// frame is read from the file outside it, so a seek or a pause never waits for the disk.
#pragma GCC visibility push(default)
#include "kestrix32replay.h"
#pragma GCC visibility pop

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Adapter.h"
#include "ReachedSpeed.h"
#include "ReplayFile.h"

namespace {

struct Transport {
  std::mutex mutex;
  std::shared_ptr<kxreplay::ReplayFile> file;  // the recording; a run holds it while it plays
  int32_t scansPerFrame = kxreplay::kDefaultScansPerFrame;
  uint64_t frames = 0;
  uint64_t next = 0;            // the next frame the clock reads
  uint64_t played = 0;          // the frame after the last one the program took: the position
  uint64_t taken = 0;           // the last frame KxGetFrame handed out, whole
  // After a seek during a run: the frame sought. Frames the program takes before it were read
  // before the seek, and do not move the position.
  std::optional<uint64_t> awaiting;
  bool playing = true;
  double speed = 1.0;           // 0: as fast as the frames are taken
  uint64_t changes = 0;         // counts every change of position, speed or playing
  int runs = 0;                 // sources alive: a run is in progress
  std::string error;            // why the last run could not read on
  kxreplay::ReachedSpeed reached;  // of the run in progress, since `reachedChanges`
  uint64_t reachedChanges = 0;
};

Transport g_transport;

void Put(const std::string& text, char* message, int32_t size) {
  if (message == nullptr || size <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

class ReplaySource final : public kxdemo::FrameSource {
 public:
  ReplaySource(const kxdemo::SourceRun& run, std::shared_ptr<kxreplay::ReplayFile> file)
      : file_(std::move(file)), scans_(run.scansPerFrame),
        period_(std::chrono::duration<double>(run.scansPerFrame / file_->ScanRate())) {
    std::lock_guard lock(g_transport.mutex);
    ++g_transport.runs;
    g_transport.error.clear();
    // A run plays on from the position: frames a stopped run read but never handed out are
    // read again.
    g_transport.next = g_transport.played;
    g_transport.awaiting.reset();
    g_transport.reached.Restart();
    g_transport.reachedChanges = g_transport.changes;
  }
  ~ReplaySource() override {
    std::lock_guard lock(g_transport.mutex);
    --g_transport.runs;
  }

  // One period after the last change for the first frame since it, then one a period (the
  // recording's, divided by the speed), counted from that change so that nothing drifts.
  std::optional<std::chrono::steady_clock::time_point> Due(uint64_t n) override {
    std::lock_guard lock(g_transport.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!g_transport.playing) return std::nullopt;
    if (!anchored_ || changes_ != g_transport.changes) {
      anchored_ = true;
      changes_ = g_transport.changes;
      anchorTime_ = now;
      anchorFrame_ = n;
    }
    const double speed = g_transport.speed;
    if (speed == 0) return now;
    const auto toDuration = [](std::chrono::duration<double> d) {
      return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    };
    const auto due = anchorTime_ + toDuration(period_ * (static_cast<double>(n - anchorFrame_ + 1) / speed));
    // Far behind: frames waited for room (the program took them slower than the speed). A
    // file has no deadline to make up for, so the pace starts again from here instead of
    // playing the frames it fell behind by in a burst.
    if (due + kMostBehind < now) {
      anchorTime_ = now - toDuration(period_ / speed);
      anchorFrame_ = n;
      return now;
    }
    return due;
  }

  // The codes stay 0: a recording holds volts (which no code may stand for exactly, a PCM
  // file's or another program's), and KxConvertToVolts gives those.
  int32_t Fill(uint64_t, uint16_t*, double* volts, uint64_t& number) override {
    uint64_t frame = 0;
    {
      std::lock_guard lock(g_transport.mutex);
      if (g_transport.next >= g_transport.frames) return 0;
      frame = g_transport.next++;
    }
    std::string why;
    const int64_t got = file_->Read(frame * static_cast<uint64_t>(scans_), scans_, volts, why);
    if (got <= 0) {
      std::lock_guard lock(g_transport.mutex);
      g_transport.error = file_->Path() + ": " + (got < 0 ? why : "nothing to read");
      g_transport.next = frame;
      end_ = KX_EVENT_FAULT;
      return 0;
    }
    number = frame;
    return static_cast<int32_t>(got);
  }

  void Taken(uint64_t number) override {
    std::lock_guard lock(g_transport.mutex);
    g_transport.taken = number;
    if (g_transport.awaiting) {
      if (number != *g_transport.awaiting) return;
      g_transport.awaiting.reset();
    }
    g_transport.played = number + 1;
    if (g_transport.reachedChanges != g_transport.changes) {
      g_transport.reachedChanges = g_transport.changes;
      g_transport.reached.Restart();
    }
    const uint64_t first = number * static_cast<uint64_t>(scans_);
    const uint64_t total = file_->Scans();
    g_transport.reached.Took(first < total ? std::min<uint64_t>(static_cast<uint64_t>(scans_), total - first) : 0);
  }

  bool HasVolts() const override { return true; }
  // A file has no deadline: at any speed a frame waits for the program to take the one before.
  bool WaitsForRoom() const override { return true; }
  // A change of speed or position, or play after pause, applies within this even to a frame
  // that was due much later (a slow file at a quarter of its speed).
  std::optional<std::chrono::milliseconds> AskAgainWithin() const override { return std::chrono::milliseconds(100); }
  uint32_t EndBits() const override { return end_; }

 private:
  const std::shared_ptr<kxreplay::ReplayFile> file_;
  const int32_t scans_;
  const std::chrono::duration<double> period_;
  static constexpr auto kMostBehind = std::chrono::milliseconds(100);
  bool anchored_ = false;
  uint64_t changes_ = 0;
  std::chrono::steady_clock::time_point anchorTime_;
  uint64_t anchorFrame_ = 0;
  uint32_t end_ = KX_EVENT_HALTED;
};

}  // namespace

namespace kxdemo {

const char* ModelName() { return KX_MODEL_NAME; }

std::unique_ptr<FrameSource> MakeFrameSource(const SourceRun& run) {
  std::shared_ptr<kxreplay::ReplayFile> file;
  {
    std::lock_guard lock(g_transport.mutex);
    file = g_transport.file;
    // A run of another shape than the recording's cannot be played from it.
    if (!file || run.channels.size() != static_cast<size_t>(file->Channels()) ||
        run.scansPerFrame != g_transport.scansPerFrame)
      return nullptr;
  }
  return std::make_unique<ReplaySource>(run, std::move(file));
}

}  // namespace kxdemo

extern "C" {

uint32_t KxReplayOpen(const char* Path, KxReplayInfo* Info, char* Message, int32_t MessageSize) {
  if (Path == nullptr || Info == nullptr) {
    Put("no file named", Message, MessageSize);
    return 0;
  }
  try {
    {
      std::lock_guard lock(g_transport.mutex);
      if (g_transport.runs > 0) {
        Put("a replay is in progress", Message, MessageSize);
        return 0;
      }
    }
    auto file = std::make_shared<kxreplay::ReplayFile>();
    std::string why;
    if (!file->Open(Path, why)) {
      Put(why, Message, MessageSize);
      return 0;
    }
    // The adapter paces scans by its clock's dividers, as a board's: a rate they cannot give
    // would only fail at Run.
    const double ticks = std::trunc(KX_BASE_CLOCK_HZ / file->ScanRate());
    const double fewest = static_cast<double>(file->Channels()) * (KX_ADAPTER_DIVIDER_MIN + 1);
    if (ticks < fewest || ticks > KX_SCAN_DIVIDER_MAX + 1.0) {
      char text[200];
      std::snprintf(text, sizeof text, "a rate of %g scans/s: %d channel%s play at %.2f to %.0f scans/s",
                    file->ScanRate(), file->Channels(), file->Channels() == 1 ? "" : "s",
                    KX_BASE_CLOCK_HZ / (KX_SCAN_DIVIDER_MAX + 1.0), std::floor(KX_BASE_CLOCK_HZ / fewest));
      Put(text, Message, MessageSize);
      return 0;
    }
    KxReplayInfo info{};
    info.Channels = file->Channels();
    info.ScansPerFrame = file->ScansPerFrame();
    info.ScanRate = file->ScanRate();
    info.Scans = file->Scans();
    info.Frames = (info.Scans + static_cast<uint64_t>(info.ScansPerFrame) - 1) / static_cast<uint64_t>(info.ScansPerFrame);
    std::lock_guard lock(g_transport.mutex);
    if (g_transport.runs > 0) {
      Put("a replay is in progress", Message, MessageSize);
      return 0;
    }
    g_transport.file = std::move(file);
    g_transport.scansPerFrame = info.ScansPerFrame;
    g_transport.frames = info.Frames;
    g_transport.next = g_transport.played = 0;
    g_transport.awaiting.reset();
    g_transport.playing = true;
    g_transport.speed = 1.0;
    ++g_transport.changes;
    g_transport.error.clear();
    *Info = info;
    return 1;
  } catch (const std::exception& e) {
    Put(e.what(), Message, MessageSize);
    return 0;
  }
}

uint32_t KxReplaySetPlaying(int32_t Playing) {
  std::lock_guard lock(g_transport.mutex);
  if (g_transport.playing != (Playing != 0)) ++g_transport.changes;
  g_transport.playing = Playing != 0;
  return 1;
}

uint32_t KxReplaySetSpeed(double Speed) {
  if (!(Speed == 0 || (Speed >= 0.25 && Speed <= 16))) return 0;
  std::lock_guard lock(g_transport.mutex);
  if (g_transport.speed != Speed) ++g_transport.changes;
  g_transport.speed = Speed;
  return 1;
}

uint32_t KxReplaySeek(uint64_t Frame) {
  std::lock_guard lock(g_transport.mutex);
  if (!g_transport.file || Frame > g_transport.frames) return 0;
  g_transport.next = g_transport.played = Frame;
  if (g_transport.runs > 0) g_transport.awaiting = Frame;
  ++g_transport.changes;
  return 1;
}

uint32_t KxReplayGetPosition(uint64_t* Frame) {
  if (Frame == nullptr) return 0;
  std::lock_guard lock(g_transport.mutex);
  *Frame = g_transport.played;
  return 1;
}

uint32_t KxReplayGetFrameTaken(uint64_t* Frame) {
  if (Frame == nullptr) return 0;
  std::lock_guard lock(g_transport.mutex);
  *Frame = g_transport.taken;
  return 1;
}

uint32_t KxReplayGetSpeedReached(double* Speed) {
  if (Speed == nullptr) return 0;
  std::lock_guard lock(g_transport.mutex);
  if (g_transport.runs == 0 || !g_transport.playing || !g_transport.file ||
      g_transport.reachedChanges != g_transport.changes)
    return 0;
  const std::optional<double> rate = g_transport.reached.ScansPerSecond();
  if (!rate) return 0;
  *Speed = *rate / g_transport.file->ScanRate();
  return 1;
}

uint32_t KxReplayGetError(char* Message, int32_t MessageSize) {
  std::lock_guard lock(g_transport.mutex);
  Put(g_transport.error, Message, MessageSize);
  return 1;
}

}  // extern "C"
