// SPDX-License-Identifier: GPL-3.0-or-later
// The recorder's queue and writer thread: a stalled or failing file never holds up the
// producer, and the counts of written and lost frames are exact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "Clock.h"
#include "FakeSink.h"
#include "Recorder.h"
#include "Sha256.h"
#include "RecordingFiles.h"
#include "ShapedRun.h"

using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The run's end, and what it came to.
RecordingReport End(Recorder& r) {
  r.EndRun("");
  return r.LastReport();
}

// One frame a second, so QueueSeconds counts frames.
RunShape OneFramePerSecond() { return ShapedRun(4, 2, 4, 0); }

Recorder::Options FakeOptions(FakeSinkState& state, double queueFrames) {
  Recorder::Options o;
  o.QueueSeconds = queueFrames;
  o.OpenSink = [&state](const RunShape&, std::string&) { return std::make_unique<FakeSink>(state); };
  o.Companions = false;  // the fake file has no folder to put them in
  return o;
}

void OfferFrames(Recorder& r, int from, int count) {
  for (int f = from; f < from + count; ++f) {
    const double frame[8] = {double(f), 0, 0, 0, 0, 0, 0, 0};
    r.Offer(TapFrame{.Volts = frame, .Scans = 4, .FirstScan = f * 4});
  }
}

TEST(Recorder, AStalledFileDropsWhatDoesNotFitAndCountsItExactly) {
  FakeSinkState state;
  state.Stall();
  Recorder r(FakeOptions(state, 4));
  r.BeginRun(OneFramePerSecond());
  // The writer holds the slot of the frame it is writing, so 4 fit however it is scheduled.
  OfferFrames(r, 0, 20);  // returns although nothing can be written: Offer never waits
  ASSERT_TRUE(WaitFor([&] { return state.Writes() == 1; }));
  state.Release();
  ASSERT_TRUE(WaitFor([&] { return r.Progress().FramesWritten == 4; }));
  EXPECT_EQ(r.Progress().FramesLost, 16u);  // seen while the run goes on
  OfferFrames(r, 20, 2);  // room again once the file has moved on
  const RecordingReport report = End(r);
  EXPECT_EQ(report.FramesWritten, 6u);
  EXPECT_EQ(report.FramesLost, 16u);
  EXPECT_EQ(state.firstValues, (std::vector<double>{0, 1, 2, 3, 20, 21}));
  // Scan numbers count the dropped frames too, so the gap shows in the file.
  EXPECT_EQ(state.firstScans, (std::vector<int64_t>{0, 4, 8, 12, 80, 84}));
  EXPECT_TRUE(state.closed);
  EXPECT_THAT(ReportLines(report),
              ElementsAre("Recorded 6 frames to fake.wav", "Recording lost 16 frames"));
}

TEST(Recorder, AFailingWriteEndsTheFileAndTheRestCountsAsLost) {
  FakeSinkState state;
  state.failFrom = 3;
  Recorder r(FakeOptions(state, 100));
  r.BeginRun(OneFramePerSecond());
  OfferFrames(r, 0, 10);
  const RecordingReport report = End(r);
  EXPECT_EQ(report.FramesWritten, 2u);
  EXPECT_EQ(report.FramesLost, 8u);
  EXPECT_EQ(r.Progress().FramesLost, 8u);
  EXPECT_THAT(ReportLines(report),
              ElementsAre("Recorded 2 frames to fake.wav", "Recording lost 8 frames",
                          "Recording failed: writing fake.wav failed: No space left on device"));
}

TEST(Recorder, AFileThatCannotBeCreatedLosesTheRunAndSaysWhy) {
  TempDir dir;
  Recorder::Options o;
  o.Path = dir / "missing/run.wav";
  Recorder r(o);
  r.BeginRun(OneFramePerSecond());
  OfferFrames(r, 0, 3);
  EXPECT_THAT(r.EndRun(""),
              ElementsAre("Recording lost 3 frames",
                          "Recording failed: cannot create " + (dir / "missing/run.wav") +
                              ": No such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(Recorder, TheHeaderIsUpdatedAlsoWhenFramesStopComing) {
  FakeSinkState state;
  ManualClock clock;
  Recorder::Options o = FakeOptions(state, 10);
  o.HeaderInterval = 1ms;  // the writer looks at the clock at least this often
  Recorder r(o, clock);
  r.BeginRun(OneFramePerSecond());
  OfferFrames(r, 0, 1);
  ASSERT_TRUE(WaitFor([&] { return r.Progress().FramesWritten == 1; }));
  EXPECT_EQ(state.Flushes(), 0) << "an update before the interval has passed on the clock";
  clock.Advance(1ms);
  EXPECT_TRUE(WaitFor([&] { return state.Flushes() >= 1; })) << "no update without more frames";
  EXPECT_EQ(End(r).FramesWritten, 1u);
}

TEST(Recorder, EachRunGoesToItsOwnFileAndProgressFollowsIt) {
  TempDir dir;
  Recorder::Options o;
  o.Path = dir / "run.csv";
  Recorder r(o);
  EXPECT_TRUE(r.EndRun("").empty()) << "no run, no lines";
  for (const char* expected : {"run.csv", "run-2.csv"}) {
    r.BeginRun(OneFramePerSecond());
    OfferFrames(r, 0, 3);
    ASSERT_TRUE(WaitFor([&] { return r.Progress().FramesWritten == 3; }));
    const RunStatus::Recording s = r.Progress();
    EXPECT_TRUE(s.FileOpen);
    EXPECT_EQ(s.Path, dir / expected);
    EXPECT_EQ(s.Bytes, ReadText(dir / expected).size());
    EXPECT_THAT(r.EndRun(""), ElementsAre("Recorded 3 frames to " + (dir / expected)));
    EXPECT_FALSE(r.Progress().FileOpen);
    EXPECT_EQ(ReadText(dir / expected),
              "scan,ch0,ch1\n0,0,0\n1,0,0\n2,0,0\n3,0,0\n4,1,0\n5,0,0\n6,0,0\n7,0,0\n"
              "8,2,0\n9,0,0\n10,0,0\n11,0,0\n");
  }
}

}  // namespace

namespace {

// The manifest beside a real file: "recording" while the run goes on, then what the run did:
// frames taken, written and lost (a queue of two frames offered ten at once loses some), the
// end reason, the file's size, its events, and the SHA-256 of its samples as the file holds them.
TEST(RecorderManifest, SaysWhatTheRunDidAndChecksTheSamples) {
  TempDir dir;
  Recorder::Options o;
  o.Path = dir / "m.wav";
  o.QueueSeconds = 0;  // two slots
  Recorder r(o);
  RunShape shape = ShapedRun(4, 2, 4, 7);
  shape.ChannelList = {0, 1};
  shape.InputRange = "+-10 V";
  r.BeginRun(shape);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir / "m.wav.manifest.json"); }));
  const auto early = nlohmann::json::parse(ReadText(dir / "m.wav.manifest.json"));
  EXPECT_EQ(early["state"], "recording");
  EXPECT_TRUE(early["ended"].is_null());
  FrameEvent mark;
  mark.Source = EventSource::Mark;
  mark.Kind = EventKind::Mark;
  const FrameEvent events[] = {mark};
  for (int f = 0; f < 10; ++f) {
    const double frame[8] = {double(f), 0.5, 0, 0, 0, 0, 0, 0};
    r.Offer(TapFrame{.Volts = frame, .Scans = 4, .TimeNs = int64_t(f) * 1'000'000'000, .Events = events, .FirstScan = f * 4,
                     .EffectiveRate = f == 0 ? NAN : 4.0});
  }
  r.EndRun("Acquisition ended: board halted");
  const RecordingReport report = r.LastReport();

  const auto m = nlohmann::json::parse(ReadText(dir / "m.wav.manifest.json"));
  EXPECT_EQ(m["state"], "complete");
  EXPECT_EQ(m["file"], "m.wav");
  EXPECT_EQ(m["format"], "wav");
  EXPECT_EQ(m["run"], 7);
  EXPECT_EQ(m["channel_list"], nlohmann::json({0, 1}));
  EXPECT_EQ(m["frames_taken"], 10);
  EXPECT_EQ(m["frames_written"], report.FramesWritten);
  uint64_t lost = 0;
  for (const auto& range : m["frames_lost"]) {
    EXPECT_EQ(range["cause"], "queue full");
    lost += range["count"].get<uint64_t>();
  }
  EXPECT_EQ(lost, report.FramesLost);
  EXPECT_EQ(report.FramesWritten + lost, 10u);
  EXPECT_EQ(m["end_reason"], "Acquisition ended: board halted");
  EXPECT_TRUE(m["failure"].is_null());
  EXPECT_EQ(m["bytes"], std::filesystem::file_size(dir / "m.wav"));
  EXPECT_EQ(m["events_file"], "m.wav.events.csv");
  EXPECT_EQ(m["events"], report.FramesWritten);
  if (report.FramesWritten >= 2) EXPECT_EQ(m["effective_rate"].get<double>(), 4.0);  // as the frames say
  const WavContents w = ReadWav(dir / "m.wav");
  ASSERT_TRUE(w.Ok) << w.Error;
  Sha256 samples;
  samples.Add(w.Samples.data(), w.Samples.size() * sizeof(float));  // the data chunk: float32 LE
  EXPECT_EQ(m["sha256"], samples.Hex());
  // What --verify checks beyond the samples: the scans, the format, the header and the tail.
  EXPECT_EQ(m["scans_written"], report.FramesWritten * 4);
  EXPECT_EQ(m["sample_format"], "32-bit float");
  const std::string file = ReadText(dir / "m.wav");
  const uint64_t header = m["header_bytes"];
  ASSERT_EQ(header + w.Samples.size() * sizeof(float), file.size());  // nothing after the data
  Sha256 headerSum;
  headerSum.Add(file.data(), header);
  EXPECT_EQ(m["header_sha256"], headerSum.Hex());
  EXPECT_EQ(m["after_data_bytes"], 0);
  EXPECT_EQ(m["after_data_sha256"], Sha256().Hex());
  size_t entries = 0;  // the file and its two companions, no temporary left behind
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 3u);
}

}  // namespace

namespace {

// The room left on the disk, looked at with each header update (every 500 ms on the clock):
// the time it lasts at the rate the file has grown since it was opened shows once the file has
// grown for more than a second, and less than ten minutes of it is told once. Each step moves
// the clock while the writer is held inside a write, so the look comes right after that write.
TEST(Recorder, LittleRoomOnTheDiskIsToldOnceWithTheMinutesLeft) {
  FakeSinkState state;
  state.bytesPerWrite = 1000;
  ManualClock clock;
  std::vector<std::string> warnings;
  std::mutex mutex;
  auto told = [&] {
    std::lock_guard lock(mutex);
    return warnings;
  };
  Recorder::Options o = FakeOptions(state, 10);
  o.FreeDiskBytes = [](const std::string& folder) {
    EXPECT_EQ(folder, ".");  // where fake.wav is
    return std::optional<uint64_t>(400'000);
  };
  o.Warned = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    warnings.push_back(line);
  };
  Recorder r(o, clock);
  r.BeginRun(OneFramePerSecond());
  OfferFrames(r, 0, 1);
  ASSERT_TRUE(WaitFor([&] { return r.Progress().FramesWritten == 1; }));
  int frame = 1;
  auto writeAfter = [&](Clock::duration elapsed) {  // the next frame, written once the clock moved
    state.Stall();
    OfferFrames(r, frame++, 1);
    ASSERT_TRUE(WaitFor([&] { return state.Writes() == frame; }));
    clock.Advance(elapsed);
    state.Release();
  };

  writeAfter(600ms);  // 2000 bytes in 0.6 s: too soon for a rate
  OfferFrames(r, frame++, 1);  // written only once the look after the last one is over
  ASSERT_TRUE(WaitFor([&] { return r.Progress().FramesWritten == 3; }));
  RunStatus::Recording s = r.Progress();
  EXPECT_EQ(s.FreeDiskBytes, std::optional<uint64_t>(400'000));
  EXPECT_FALSE(s.SecondsLeft.has_value());
  EXPECT_TRUE(told().empty());

  writeAfter(1400ms);  // 4000 bytes in 2 s: 2000 bytes a second, 200 s left
  ASSERT_TRUE(WaitFor([&] { return told().size() == 1; }));
  EXPECT_EQ(r.Progress().SecondsLeft, std::optional<double>(200.0));
  EXPECT_EQ(told(), std::vector<std::string>{"Disk space for about 3 minutes of recording left"});

  writeAfter(2s);  // 5000 bytes in 4 s: 320 s left, and nothing told again
  ASSERT_TRUE(WaitFor([&] { return r.Progress().SecondsLeft == std::optional<double>(320.0); }));
  r.EndRun("");
  EXPECT_EQ(told().size(), 1u);
}

}  // namespace
