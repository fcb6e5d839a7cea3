// SPDX-License-Identifier: GPL-3.0-or-later
// The replay library through dlopen, as the program uses it: a file's frames with its exact
// values and file frame numbers, then the end as the "halted" bit; seek, pause and speed from
// another thread while the clock runs; a file that shrinks as the "fault" bit with its reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "DriverLoader.h"
#include "LongRecording.h"
#include "RecordingFiles.h"
#include "ReplayApi.h"

namespace {

constexpr int kChannels = 2;
constexpr int kScans = 256;  // a frame, without a manifest: 1024

// A float WAV of `frames` frames of 1024 scans, each value distinct: v = frame + scan / 1e4.
std::string MakeFile(const TempDir& dir, int frames) {
  const std::string path = dir / "take.wav";
  SF_INFO info{};
  info.channels = kChannels;
  info.samplerate = 34375;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<float> v(static_cast<size_t>(frames) * 1024 * kChannels);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(static_cast<double>(i / (1024 * kChannels)) + static_cast<double>(i % 2048) / 1e4);
  sf_writef_float(f, v.data(), static_cast<sf_count_t>(frames) * 1024);
  sf_close(f);
  return path;
}

// The library's adapter set up and started as the program's frame loop does.
class Replaying {
 public:
  explicit Replaying(const std::string& path) : loader_(KX_REPLAY_LIBRARY) {
    replay_ = BindReplayApi(loader_);
    if (!loader_.Loaded() || !replay_) return;
    char why[256] = {};
    if (replay_->KxReplayOpen(path.c_str(), &info_, why, sizeof why) == 0) {
      error_ = why;
      return;
    }
    const KxDriverApi& a = loader_.Api();
    uint32_t count = 0;
    const uint32_t list[kChannels] = {0, 1};
    ok_ = a.KxDriverOpen(&driver_, &code_, &count) && a.KxAdapterOpen(0, &code_, &adapter_) &&
          a.KxReserveInput(adapter_, &code_, KX_SECTION_AIN, 1) && a.KxInitInput(adapter_, &code_) &&
          a.KxBufferAlloc(adapter_, &code_, &raw_, 4, info_.ScansPerFrame, kChannels, 1, 1) &&
          a.KxConfigureInput(adapter_, &code_, 0x65E, 0, 0, 25, 959, KX_EVENT_ALL, kChannels, list) &&
          a.KxEventOpen(adapter_, &event_) &&
          a.KxArmEvents(adapter_, &code_, KX_SECTION_AIN, kArmed) && a.KxStartInput(adapter_, &code_);
  }
  ~Replaying() {
    if (adapter_ != 0) loader_.Api().KxAdapterClose(adapter_, &code_);
    if (driver_ != 0) loader_.Api().KxDriverClose(driver_, &code_);
  }
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const KxReplayApi& Api() const { return *replay_; }
  const KxReplayInfo& Info() const { return info_; }
  // The board's name as the library reports it (the demo board's adapter code names its own).
  std::string Model() {
    alignas(8) unsigned char record[KX_ADAPTER_INFO_SIZE] = {};
    if (loader_.Api().KxGetAdapterInfo(0, &code_, record) == 0) return "KxGetAdapterInfo failed";
    return reinterpret_cast<const char*>(record + KX_ADAPTER_INFO_MODEL_OFFSET);
  }

  static constexpr uint32_t kEnding = KX_EVENT_OVERRUN | KX_EVENT_HALTED | KX_EVENT_FAULT;
  static constexpr uint32_t kArmed = KX_EVENT_FRAME_READY | kEnding;

  // The next frame's number in the file (FrameInfo: its low 32 bits) and values, or the
  // ending bits (then frame < 0).
  struct Next {
    int64_t frame = -1;
    uint32_t ending = 0;
    std::vector<double> volts;
  };
  // Stop and start again, as Stop and Run do; armed once the new run's ring is empty.
  bool StopAndStart() {
    const KxDriverApi& a = loader_.Api();
    return a.KxStopInput(adapter_, &code_) && a.KxStartInput(adapter_, &code_) &&
           a.KxArmEvents(adapter_, &code_, KX_SECTION_AIN, kArmed);
  }

  Next Take() {
    const KxDriverApi& a = loader_.Api();
    Next n;
    for (;;) {
      pollfd p{event_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return n;
      uint32_t events = 0;
      a.KxGetEvents(adapter_, &code_, KX_SECTION_AIN, &events);
      if ((events & kEnding) != 0) {
        n.ending = events & kEnding;
        return n;
      }
      if ((events & KX_EVENT_FRAME_READY) == 0) continue;
      uint32_t number = 0;
      int32_t scans = 0;
      a.KxGetFrame(adapter_, &code_, info_.ScansPerFrame, &number, &scans);
      n.volts.resize(static_cast<size_t>(scans) * kChannels);
      a.KxConvertToVolts(adapter_, 0x65E, raw_, n.volts.data(), scans * kChannels);
      a.KxArmEvents(adapter_, &code_, KX_SECTION_AIN, events);
      n.frame = number;
      return n;
    }
  }

 private:
  DriverLoader loader_;
  std::optional<KxReplayApi> replay_;
  KxReplayInfo info_{};
  std::string error_;
  bool ok_ = false;
  int32_t code_ = 0;
  uint32_t driver_ = 0, adapter_ = 0;
  void* raw_ = nullptr;
  KxEventHandle event_ = KX_NO_EVENT;
};

TEST(ReplayLibrary, PlaysTheFilesValuesAndFrameNumbersThenHalts) {
  TempDir dir;
  const std::string path = MakeFile(dir, 5);
  Replaying r(path);
  ASSERT_TRUE(r.Ok()) << r.Error();
  EXPECT_EQ(r.Info().Frames, 5u);
  EXPECT_EQ(r.Info().ScansPerFrame, 1024);
  EXPECT_EQ(r.Model(), "Replay");
  r.Api().KxReplaySetSpeed(0);
  r.Api().KxReplaySeek(2);
  for (int64_t expected = 2; expected < 5; ++expected) {
    const auto n = r.Take();
    ASSERT_EQ(n.frame, expected);
    for (size_t i = 0; i < n.volts.size(); ++i)
      ASSERT_EQ(n.volts[i], static_cast<double>(static_cast<float>(static_cast<double>(expected) + static_cast<double>(i) / 1e4))) << i;
  }
  EXPECT_EQ(r.Take().ending, KX_EVENT_HALTED);
  uint64_t position = 0;
  r.Api().KxReplayGetPosition(&position);
  EXPECT_EQ(position, 5u);
  // Another file cannot be opened while a run holds this one.
  KxReplayInfo other{};
  char why[64] = {};
  EXPECT_EQ(r.Api().KxReplayOpen(path.c_str(), &other, why, sizeof why), 0u);
  EXPECT_STREQ(why, "a replay is in progress");
}

// A CSV's numbers are doubles that no float holds: they come out as they were written.
TEST(ReplayLibrary, PlaysACsvsDoublesExactly) {
  TempDir dir;
  const std::string path = dir / "take.csv";
  auto value = [](size_t scan, size_t channel) {
    return static_cast<double>(scan) / 3.0 + static_cast<double>(channel) * 1e-9 - 1.0 / 7.0;
  };
  {
    std::ofstream out(path);
    out << "scan,ch0,ch1\n";
    char row[96];
    for (size_t scan = 0; scan < 3 * 1024; ++scan) {
      std::snprintf(row, sizeof row, "%zu,%.17g,%.17g\n", scan, value(scan, 0), value(scan, 1));
      out << row;
    }
  }
  Replaying r(path);
  ASSERT_TRUE(r.Ok()) << r.Error();
  r.Api().KxReplaySetSpeed(0);
  for (int64_t frame = 0; frame < 3; ++frame) {
    const auto n = r.Take();
    ASSERT_EQ(n.frame, frame);
    ASSERT_EQ(n.volts.size(), 1024u * kChannels);
    for (size_t i = 0; i < n.volts.size(); ++i)
      ASSERT_EQ(n.volts[i], value(static_cast<size_t>(frame) * 1024 + i / kChannels, i % kChannels)) << i;
  }
  EXPECT_EQ(r.Take().ending, KX_EVENT_HALTED);
}

TEST(ReplayLibrary, SeekPauseAndSpeedFromAnotherThreadWhileItPlays) {
  TempDir dir;
  const std::string path = MakeFile(dir, 40);
  Replaying r(path);
  ASSERT_TRUE(r.Ok()) << r.Error();
  r.Api().KxReplaySetSpeed(0);
  std::atomic<bool> done{false};
  std::thread transport([&] {
    // Back and forth: every frame taken must still be a whole frame of the file.
    for (int i = 0; !done.load(); ++i) {
      r.Api().KxReplaySeek(static_cast<uint64_t>(i % 30));
      r.Api().KxReplaySetPlaying(i % 3 != 0);
      r.Api().KxReplaySetSpeed(i % 2 ? 16.0 : 0.0);
      uint64_t at = 0;
      r.Api().KxReplayGetPosition(&at);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    r.Api().KxReplaySetPlaying(1);
    r.Api().KxReplaySetSpeed(0);
  });
  for (int k = 0; k < 60; ++k) {
    const auto n = r.Take();
    if (n.frame < 0) break;  // the end reached between two seeks
    ASSERT_LT(n.frame, 40);
    ASSERT_EQ(n.volts.front(), static_cast<double>(static_cast<float>(n.frame)));
    ASSERT_EQ(n.volts.back(), static_cast<double>(static_cast<float>(static_cast<double>(n.frame) + 2047 / 1e4)));
  }
  done.store(true);
  transport.join();
}

TEST(ReplayLibrary, AFileThatShrinksWhilePlayingEndsWithAFaultAndItsReason) {
  TempDir dir;
  const std::string path = MakeFile(dir, 6);
  Replaying r(path);
  ASSERT_TRUE(r.Ok()) << r.Error();
  r.Api().KxReplaySetPlaying(0);
  ASSERT_EQ(::truncate(path.c_str(), 44 + 2 * 1024 * kChannels * 4), 0);
  r.Api().KxReplaySetSpeed(0);
  r.Api().KxReplaySetPlaying(1);
  EXPECT_EQ(r.Take().ending, KX_EVENT_FAULT);
  char why[512] = {};
  r.Api().KxReplayGetError(why, sizeof why);
  EXPECT_EQ(std::string(why), path + ": it shrank while it was replayed");
}

TEST(ReplayLibrary, AStoppedRunLeavesThePositionAfterTheLastFrameTakenAndTheNextGoesOnFromThere) {
  TempDir dir;
  const std::string path = MakeFile(dir, 20);
  Replaying r(path);
  ASSERT_TRUE(r.Ok()) << r.Error();
  r.Api().KxReplaySetSpeed(0);  // the ring fills at once: frames read but not taken
  ASSERT_EQ(r.Take().frame, 0);
  ASSERT_EQ(r.Take().frame, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(r.StopAndStart());
  uint64_t position = 0;
  r.Api().KxReplayGetPosition(&position);
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(r.Take().frame, 2);
}

// A file has no deadline: at 16x a reader that takes nothing for a while finds every frame of
// the file waiting for it, in order, where the clock used to halt on an overrun.
TEST(ReplayLibrary, AtAnySpeedFramesWaitForTheReaderInsteadOfOverrunning) {
  TempDir dir;
  const std::string path = MakeFile(dir, 12);
  for (const double speed : {16.0, 1.0}) {
    Replaying r(path);
    ASSERT_TRUE(r.Ok()) << r.Error();
    r.Api().KxReplaySetSpeed(speed);
    // 12 frames at 16x take 0.36 s; at 1x the ring of 4 is full after 0.12 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(speed == 16 ? 400 : 200));
    r.Api().KxReplaySetSpeed(0);
    for (int64_t expected = 0; expected < 12; ++expected) ASSERT_EQ(r.Take().frame, expected) << speed;
    EXPECT_EQ(r.Take().ending, KX_EVENT_HALTED) << speed;
  }
}

// Slower taking shows as a speed reached below the one set; nothing is told outside a run
// that plays.
TEST(ReplayLibrary, TellsTheSpeedReachedWhenFramesAreTakenSlowerThanAsked) {
  TempDir dir;
  const std::string path = MakeFile(dir, 40);
  double reached = -1;
  {
    const DriverLoader loader(KX_REPLAY_LIBRARY);
    const auto api = BindReplayApi(loader);
    ASSERT_TRUE(api);
    KxReplayInfo info{};
    ASSERT_EQ(api->KxReplayOpen(path.c_str(), &info, nullptr, 0), 1u);
    EXPECT_EQ(api->KxReplayGetSpeedReached(&reached), 0u) << "no run";
  }
  Replaying r(path);
  ASSERT_TRUE(r.Ok()) << r.Error();
  r.Api().KxReplaySetSpeed(16);
  // One frame every 20 ms: 1024 scans at 34375 scans/s each, about 1.5x at most.
  for (int64_t expected = 0; expected < 20; ++expected) {
    ASSERT_EQ(r.Take().frame, expected);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(r.Api().KxReplayGetSpeedReached(&reached), 1u);
  EXPECT_GT(reached, 0.0);
  EXPECT_LT(reached, 2.0);
  r.Api().KxReplaySetPlaying(0);
  EXPECT_EQ(r.Api().KxReplayGetSpeedReached(&reached), 0u) << "paused";
}

// A file longer than 2^32 frames: past the 32-bit mark a seek lands where it says, and the
// position follows each frame taken.
TEST(ReplayLibrary, FrameNumbersPast32BitsKeepThePosition) {
  TempDir dir;
  const std::string path = dir / "long.wav";
  constexpr uint64_t kSought = 4294967300;  // 2^32 + 4
  constexpr uint64_t kScans = kSought + 10;
  ASSERT_TRUE(MakeLongRecording(path, kScans, kSought, {0xC0, 0x40, 0xA0, 0x60}));  // the scans sought and after it
  Replaying r(path);
  ASSERT_TRUE(r.Ok()) << r.Error();
  ASSERT_EQ(r.Info().Frames, kScans);
  r.Api().KxReplaySetSpeed(0);
  ASSERT_EQ(r.Api().KxReplaySeek(kSought), 1u);
  for (const auto& [frame, first, second] : {std::tuple{kSought, 0.5, -0.5}, std::tuple{kSought + 1, 0.25, -0.25}}) {
    Replaying::Next n;
    // Frames read before the seek come first (at most a ring's).
    for (int i = 0; i < 8 && n.frame != static_cast<int64_t>(static_cast<uint32_t>(frame)); ++i) n = r.Take();
    ASSERT_EQ(n.frame, static_cast<int64_t>(static_cast<uint32_t>(frame)));  // FrameInfo: its low 32 bits
    ASSERT_EQ(n.volts.size(), 2u);
    EXPECT_EQ(n.volts[0], first);
    EXPECT_EQ(n.volts[1], second);
    uint64_t position = 0;
    r.Api().KxReplayGetPosition(&position);
    EXPECT_EQ(position, frame + 1);
  }
}

TEST(ReplayLibrary, ARateTheClockCannotGiveIsRefusedWhenTheFileIsOpened) {
  TempDir dir;
  const DriverLoader loader(KX_REPLAY_LIBRARY);
  const auto api = BindReplayApi(loader);
  ASSERT_TRUE(api);
  for (const auto& [channels, rate, why] :
       {std::tuple{8, 192000, "a rate of 192000 scans/s: 8 channels play at 1.97 to 158653 scans/s"},
        std::tuple{1, 192000, ""}}) {
    const std::string path = dir / ("r" + std::to_string(channels) + ".wav");
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    const std::vector<float> v(static_cast<size_t>(channels) * 100, 0.25f);
    sf_writef_float(f, v.data(), 100);
    sf_close(f);
    KxReplayInfo opened{};
    char message[200] = {};
    EXPECT_EQ(api->KxReplayOpen(path.c_str(), &opened, message, sizeof message), *why ? 0u : 1u) << channels;
    EXPECT_STREQ(message, why);
  }
}

}  // namespace
