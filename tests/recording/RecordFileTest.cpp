// SPDX-License-Identifier: GPL-3.0-or-later
// The recording files themselves: names, WAV through libsndfile read back, CSV text, and what
// a failing creation or write leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <fstream>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <locale>
#include <memory>
#include <vector>

#include "CsvSink.h"
#include "FrameSink.h"
#include "EventsFile.h"
#include "RecordFile.h"
#include "RecordingFiles.h"
#include "WavSink.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

RunShape Run8(int32_t scansPerFrame = 1024) {
  RunShape run;
  run.ScanRate = 34375.0;
  run.ChannelCount = 8;
  run.ScansPerFrame = scansPerFrame;
  run.InputRange = "+-10 V";
  run.Started = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{5} +
                std::chrono::minutes{10} + std::chrono::seconds{38};
  return run;
}

// A frame whose values differ per scan, channel and frame.
std::vector<double> Frame(int frame, int scans, int channels = 8) {
  std::vector<double> v(static_cast<size_t>(scans * channels));
  for (int s = 0; s < scans; ++s)
    for (int c = 0; c < channels; ++c)
      v[static_cast<size_t>(s * channels + c)] = -10.0 + 0.0003 * (frame * 7 + s * 3 + c) + c;
  return v;
}

TEST(RecordTarget, FormatAndExtensionFollowThePath) {
  struct Case {
    const char* given;
    const char* path;
    RecordFormat format;
  } cases[] = {
      {"run.wav", "run.wav", RecordFormat::Wav},   {"run.WAV", "run.WAV", RecordFormat::Wav},
      {"run.csv", "run.csv", RecordFormat::Csv},   {"d/Run.Csv", "d/Run.Csv", RecordFormat::Csv},
      {"run", "run.wav", RecordFormat::Wav},       {"d.x/run", "d.x/run.wav", RecordFormat::Wav},
      {"run.txt", "run.txt.wav", RecordFormat::Wav},
      {"Mëssung.CSV", "Mëssung.CSV", RecordFormat::Csv}, {"run.wäv", "run.wäv.wav", RecordFormat::Wav},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const RecordTarget t = RecordTargetFor(c.given);
    EXPECT_EQ(t.Path, c.path);
    EXPECT_EQ(t.Format, c.format);
  }
  EXPECT_EQ(NumberedPath("d.x/run.wav", 1), "d.x/run.wav");
  EXPECT_EQ(NumberedPath("d.x/run.wav", 2), "d.x/run-2.wav");
  EXPECT_EQ(NumberedPath("d.x/run.csv", 13), "d.x/run-13.csv");
  // The number goes before the name's own extension, never into a folder's or a hidden name.
  EXPECT_EQ(NumberedPath("d.x/run", 2), "d.x/run-2");
  EXPECT_EQ(NumberedPath("d.x/.wav", 2), "d.x/.wav-2");
  EXPECT_EQ(NumberedPath("run.take.wav", 2), "run.take-2.wav");
  EXPECT_EQ(NumberedPath("/run.wav", 2), "/run-2.wav");
}

TEST(RecordFile, NeverOverwritesAndTakesTheNextFreeNumber) {
  TempDir dir;
  { std::ofstream(dir / "run.wav") << "keep"; }
  { std::ofstream(dir / "run-3.wav") << "keep too"; }
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    std::string error;
    auto sink = OpenRecordFile(dir / "run", Run8(), error);
    ASSERT_TRUE(sink) << error;
    made.push_back(sink->Path());
    EXPECT_TRUE(sink->Close()) << sink->Error();
  }
  EXPECT_EQ(made, (std::vector<std::string>{dir / "run-2.wav", dir / "run-4.wav", dir / "run-5.wav"}));
  EXPECT_EQ(ReadText(dir / "run.wav"), "keep");
  EXPECT_EQ(ReadText(dir / "run-3.wav"), "keep too");
}

// A name whose events file is left from before is passed over like a taken name.
TEST(RecordFile, ANameWhoseEventsFileExistsIsPassedOver) {
  TempDir dir;
  { std::ofstream(dir / "run.wav.events.csv") << "keep"; }
  std::string error;
  auto sink = OpenRecordFile(dir / "run.wav", Run8(), error);
  ASSERT_TRUE(sink) << error;
  EXPECT_EQ(sink->Path(), dir / "run-2.wav");
  EXPECT_EQ(ReadText(dir / "run.wav.events.csv"), "keep");
}

// One row per event: exact seconds from nanoseconds, shortest exact numbers, a mark's empty
// level, and labels quoted as RFC 4180 says; the file has its header even with no events and
// never replaces a file.
TEST(EventsFile, RowsAreExactAndLabelsQuoted) {
  FrameEvent rising;
  rising.Scan = 3310;
  rising.TimeNs = 1797471367562044213;
  rising.Level = 2.5;
  rising.Value = 2.5340000000000003;
  EXPECT_EQ(EventsCsvRow(rising), "3310,1797471367.562044213,limit1,rising,2.5,2.5340000000000003,\n");
  FrameEvent mark;
  mark.Scan = 7;
  mark.TimeNs = 1'000'000'005;
  mark.Source = EventSource::Mark;
  mark.Kind = EventKind::Mark;
  mark.Value = -0.25;
  const std::pair<std::string, std::string> labels[] = {
      {"plain", "plain"},
      {"dose 2, left", "\"dose 2, left\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"caf\u00e9", "caf\u00e9"},
  };
  for (const auto& [label, field] : labels) {
    mark.Label = label;
    EXPECT_EQ(EventsCsvRow(mark), "7,1.000000005,mark,mark,,-0.25," + field + "\n");
  }

  TempDir dir;
  EventsFile file;
  ASSERT_TRUE(file.Create(dir / "a.wav.events.csv")) << file.Error();
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(ReadText(dir / "a.wav.events.csv"), kEventsHeader);
  EventsFile again;
  EXPECT_FALSE(again.Create(dir / "a.wav.events.csv"));
  EXPECT_THAT(again.Error(), HasSubstr("File exists"));
  EXPECT_EQ(ReadText(dir / "a.wav.events.csv"), kEventsHeader);
}

TEST(RecordFile, CreationFailureSaysWhichFileAndWhy) {
  TempDir dir;
  std::string error;
  EXPECT_EQ(OpenRecordFile(dir / "missing/run.csv", Run8(), error), nullptr);
  EXPECT_EQ(error, "cannot create " + (dir / "missing/run.csv") + ": No such file or directory");
}

TEST(WavSink, ReadsBackAsFloatWavWithItsTextAndEveryScan) {
  TempDir dir;
  std::string error;
  auto sink = OpenRecordFile(dir / "run.wav", Run8(64), error);
  ASSERT_TRUE(sink) << error;
  std::vector<std::vector<double>> frames;
  for (int f = 0; f < 3; ++f) {
    frames.push_back(Frame(f, f == 2 ? 10 : 64));  // a short last frame
    ASSERT_TRUE(sink->Write(0, frames.back().data(), f == 2 ? 10 : 64)) << sink->Error();
  }
  ASSERT_TRUE(sink->Close()) << sink->Error();

  const WavContents w = ReadWav(dir / "run.wav");
  ASSERT_TRUE(w.Ok) << w.Error;
  // Under 4 GiB the RF64 writer leaves a RIFF WAV (extensible format), which readers open.
  EXPECT_EQ(w.Info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  EXPECT_EQ(w.Info.samplerate, 34375);
  EXPECT_EQ(w.Info.channels, 8);
  ASSERT_EQ(w.Info.frames, 64 + 64 + 10);
  size_t i = 0;
  for (const auto& frame : frames)
    for (const double v : frame) ASSERT_EQ(w.Samples[i++], static_cast<float>(v)) << "sample " << i;
  EXPECT_EQ(w.Title, "Kestrix Analog Input recording");
  EXPECT_EQ(w.Date, "2026-12-16T05:10:38Z");
  EXPECT_THAT(w.Software, StartsWith("kestrix-ain "));
  EXPECT_THAT(w.Comment, HasSubstr("Input range +-10 V"));
}

// Every chunk size in the header agrees with the file, however many frames it holds: the
// RIFF size is the file's size less 8, and the chunks end exactly at the file's end.
TEST(WavSink, HeaderSizesMatchTheFileForAnyNumberOfFrames) {
  for (const int frames : {0, 1, 3}) {
    SCOPED_TRACE(frames);
    TempDir dir;
    std::string error;
    auto sink = OpenRecordFile(dir / "run.wav", Run8(64), error);
    ASSERT_TRUE(sink) << error;
    for (int f = 0; f < frames; ++f) ASSERT_TRUE(sink->Write(0, Frame(f, 64).data(), 64));
    ASSERT_TRUE(sink->Close()) << sink->Error();

    std::ifstream in(dir / "run.wav", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      std::memcpy(&v, bytes.data() + at, 4);
      return v;
    };
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(4), bytes.size() - 8);
    size_t at = 12;
    uint32_t dataSize = 0;
    while (at + 8 <= bytes.size()) {
      const uint32_t size = u32(at + 4);
      if (bytes.substr(at, 4) == "data") dataSize = size;
      at += 8 + size + (size & 1);
    }
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(dataSize, frames * 64u * 8u * 4u);
    EXPECT_EQ(ReadWav(dir / "run.wav").Info.frames, frames * 64);
  }
}

// What a killed program leaves: the file as it stands after the last header update.
TEST(WavSink, AFileCutOffAfterAHeaderUpdateReadsBackToThatPoint) {
  TempDir dir;
  std::string error;
  auto sink = OpenRecordFile(dir / "run.wav", Run8(1024), error);
  ASSERT_TRUE(sink) << error;
  for (int f = 0; f < 2; ++f) ASSERT_TRUE(sink->Write(0, Frame(f, 1024).data(), 1024));
  ASSERT_TRUE(sink->Flush()) << sink->Error();
  ASSERT_TRUE(sink->Write(0, Frame(2, 1024).data(), 1024));  // after the update: not counted
  std::filesystem::copy_file(dir / "run.wav", dir / "cut.wav");
  const WavContents w = ReadWav(dir / "cut.wav");
  ASSERT_TRUE(w.Ok) << w.Error;
  EXPECT_EQ(w.Info.frames, 2 * 1024);
  EXPECT_EQ(w.At(2047, 7), static_cast<float>(Frame(1, 1024)[1023 * 8 + 7]));
}

TEST(CsvSink, HeaderAndRowsAreExactWithAPointWhateverTheLocale) {
  // A user locale with a decimal comma must not reach the file.
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Comma));
  TempDir dir;
  RunShape run = Run8(2);
  run.ChannelCount = 3;
  std::string error;
  auto sink = OpenRecordFile(dir / "run.csv", run, error);
  ASSERT_TRUE(sink) << error;
  const double a[] = {-10.0, 2.5, 0.1, 9.9993896484375, -0.00030517578125, 1e-7};
  const double b[] = {1.0 / 3.0, -2.0, 0.0};
  EXPECT_TRUE(sink->Write(0, a, 2));
  EXPECT_TRUE(sink->Write(1027, b, 1));  // the numbers say where frames went missing
  EXPECT_TRUE(sink->Close());
  std::locale::global(saved);
  EXPECT_EQ(ReadText(dir / "run.csv"),
            "scan,ch0,ch1,ch2\n"
            "0,-10,2.5,0.1\n"
            "1,9.9993896484375,-0.00030517578125,1e-07\n"
            "1027,0.3333333333333333,-2,0\n");
  EXPECT_EQ(sink->Size(), ReadText(dir / "run.csv").size());
}

// A real write that fails: a file size limit makes write() fail with EFBIG, as a full disk
// would with ENOSPC. The file keeps whole frames only, and they read back.
TEST(RecordFile, AFailingWriteReportsWhyAndLeavesWholeFramesOnly) {
  for (const char* name : {"run.wav", "run.csv"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::string error;
    auto sink = OpenRecordFile(dir / name, Run8(1024), error);
    ASSERT_TRUE(sink) << error;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = 300000;  // a few frames in either format
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    int written = 0;
    while (written < 100 && sink->Write(written * 1024, Frame(written, 1024).data(), 1024)) ++written;
    sink->Close();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_GT(written, 0);
    ASSERT_LT(written, 100);
    EXPECT_EQ(sink->Error(), "writing " + (dir / name) + " failed: File too large");
    if (std::string(name).ends_with(".wav")) {
      const WavContents w = ReadWav(dir / name);
      ASSERT_TRUE(w.Ok) << w.Error;
      EXPECT_EQ(w.Info.frames, written * 1024);
      // The header counts exactly the bytes that are there: nothing torn after the data.
      const std::string file = ReadText(dir / name);
      const size_t data = file.find("data");
      ASSERT_NE(data, std::string::npos);
      uint32_t claimed = 0;
      std::memcpy(&claimed, file.data() + data + 4, sizeof claimed);
      EXPECT_EQ(claimed, static_cast<uint64_t>(written) * 1024 * 8 * 4);
      EXPECT_EQ(claimed, file.size() - (data + 8));
      uint32_t riff = 0;
      std::memcpy(&riff, file.data() + 4, sizeof riff);
      EXPECT_EQ(riff, file.size() - 8);
    } else {
      const std::string text = ReadText(dir / name);
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + written * 1024);
      EXPECT_EQ(text.back(), '\n');
    }
  }
}

}  // namespace
