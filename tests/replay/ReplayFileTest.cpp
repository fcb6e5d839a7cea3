// SPDX-License-Identifier: GPL-3.0-or-later
// What the replay library reads: recordings as the program writes them (float WAV, CSV with
// its manifest's rate) and other WAVs, value for value; and every file it must refuse, each
// with the line that says why.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "RecordingFiles.h"
#include "ReplayFile.h"

namespace {

using kxreplay::ReplayFile;

// A WAV of `scans` scans, each value distinct and not a 16-bit code's volts.
std::vector<float> WriteWav(const std::string& path, int channels, int rate, int scans, int format) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<float> v(static_cast<size_t>(channels) * static_cast<size_t>(scans));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)) * 7.3 + 1e-3);
  if (f) {
    sf_writef_float(f, v.data(), scans);
    sf_close(f);
  }
  return v;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ReplayFile, AFloatWavReadsBackBitForBitFromAnyScan) {
  TempDir dir;
  const std::string path = dir / "take.wav";
  const std::vector<float> v = WriteWav(path, 8, 34375, 3000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  ReplayFile f;
  std::string why;
  ASSERT_TRUE(f.Open(path, why)) << why;
  EXPECT_EQ(f.Channels(), 8);
  EXPECT_EQ(f.ScanRate(), 34375);
  EXPECT_EQ(f.Scans(), 3000u);
  std::vector<double> got(1024 * 8);
  // From the middle (a seek), then on to the end: the last read is short.
  for (const uint64_t first : {uint64_t{1024}, uint64_t{2048}, uint64_t{0}}) {
    const int64_t n = f.Read(first, 1024, got.data(), why);
    ASSERT_EQ(n, static_cast<int64_t>(std::min<uint64_t>(1024, 3000 - first))) << why;
    for (size_t i = 0; i < static_cast<size_t>(n) * 8; ++i)
      ASSERT_EQ(static_cast<float>(got[i]), v[first * 8 + i]) << "scan " << first << " value " << i;
  }
  EXPECT_EQ(f.Read(3000, 1024, got.data(), why), 0);
}

TEST(ReplayFile, ACsvReadsItsNumbersExactlyAtItsManifestsRate) {
  TempDir dir;
  const std::string path = dir / "take.csv";
  std::string text = "scan,ch0,ch1\n";
  std::vector<double> values;
  for (int s = 0; s < 2500; ++s) {
    const double a = s * 0.1 + 1.0 / 3.0, b = -s * 1e-7;
    values.insert(values.end(), {a, b});
    char row[96];
    std::snprintf(row, sizeof row, "%d,%.17g,%.17g\n", s, a, b);
    text += row;
  }
  WriteText(path, text);
  WriteText(path + ".manifest.json", R"({"scan_rate": 1000.0, "scans_per_frame": 1024})");
  ReplayFile f;
  std::string why;
  ASSERT_TRUE(f.Open(path, why)) << why;
  EXPECT_EQ(f.Channels(), 2);
  EXPECT_EQ(f.ScanRate(), 1000.0);
  EXPECT_EQ(f.Scans(), 2500u);
  std::vector<double> got(1024 * 2);
  for (const uint64_t first : {uint64_t{2048}, uint64_t{1024}, uint64_t{2048}}) {
    const int64_t n = f.Read(first, 1024, got.data(), why);
    ASSERT_EQ(n, static_cast<int64_t>(std::min<uint64_t>(1024, 2500 - first))) << why;
    for (size_t i = 0; i < static_cast<size_t>(n) * 2; ++i) ASSERT_EQ(got[i], values[first * 2 + i]) << i;
  }
}

TEST(ReplayFile, ACsvRowThatDoesNotReadEndsTheReadThatReachesItWithItsNumber) {
  TempDir dir;
  std::string text = "scan,ch0\n";
  for (int s = 0; s < 3000; ++s) text += std::to_string(s) + (s == 1500 ? ",oops\n" : ",1.5\n");
  WriteText(dir / "take.csv", text);
  ReplayFile f;
  std::string why;
  ASSERT_TRUE(f.Open(dir / "take.csv", why)) << why;
  std::vector<double> got(1024);
  EXPECT_EQ(f.Read(0, 1024, got.data(), why), 1024);
  EXPECT_EQ(f.Read(1024, 1024, got.data(), why), -1);
  EXPECT_EQ(why, "row 1501 does not read as its scan number and a number");
  EXPECT_EQ(f.Read(2048, 1024, got.data(), why), 952);  // past it, the rest reads on
}

TEST(ReplayFile, ACsvWithCrLfLineEndsAByteOrderMarkOrAGapInItsScansReadsRowAfterRow) {
  TempDir dir;
  // A recording that lost frames skips their scans; each row is played in turn. A spreadsheet
  // saves it with a byte-order mark first.
  for (const std::string start : {"", "\xEF\xBB\xBF"}) {
    WriteText(dir / "take.csv", start + "scan,ch0\r\n0,1.5\r\n1,2.5\r\n1025,3.5\r\n");
    ReplayFile f;
    std::string why;
    ASSERT_TRUE(f.Open(dir / "take.csv", why)) << why;
    EXPECT_EQ(f.Scans(), 3u);
    std::vector<double> got(3);
    ASSERT_EQ(f.Read(0, 3, got.data(), why), 3) << why;
    EXPECT_EQ(got, (std::vector<double>{1.5, 2.5, 3.5}));
  }
}

// A manifest that is there is believed or the file refused, with one line naming the field
// and its value: never a rate or frame size quietly put in its place.
TEST(ReplayFile, AManifestThatCannotBeHonouredRefusesTheFileNamingItsField) {
  TempDir dir;
  WriteText(dir / "take.csv", "scan,ch0\n0,1.5\n1,2.5\n");
  WriteWav(dir / "take.wav", 2, 8000, 100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  WriteWav(dir / "high.wav", 2, 48000, 100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const std::string notRate = ", not a number of scans per second above 0";
  struct Case {
    const char* file;
    std::string manifest;
    std::string why;  // empty: it opens, in frames of `frame` scans
    int32_t frame = 1024;
  };
  const Case cases[] = {
      {"take.csv", R"({"scan_rate": "fast"})", "its manifest's scan_rate is \"fast\"" + notRate},
      {"take.csv", R"({"scan_rate": "34375"})", "its manifest's scan_rate is \"34375\"" + notRate},
      {"take.csv", R"({"scan_rate": null})", "its manifest's scan_rate is null" + notRate},
      {"take.csv", R"({"scan_rate": true})", "its manifest's scan_rate is true" + notRate},
      {"take.csv", R"({"scan_rate": -1})", "its manifest's scan_rate is -1" + notRate},
      {"take.csv", R"({"scan_rate": 0})", "its manifest's scan_rate is 0" + notRate},
      {"take.csv", R"({"scan_rate": "\u001b[2J)" + std::string(60, 'x') + "\"}",
       "its manifest's scan_rate is \"\\u001b[2J" + std::string(27, 'x') + "..." + notRate},
      {"take.csv", R"({"scans_per_frame": 1024})", "its manifest has no scan_rate"},
      {"take.csv", R"({"scan_rate": 1e400})", "its manifest does not read as a JSON object"},
      {"take.csv", R"({"scan_rate": 34375,)", "its manifest does not read as a JSON object"},
      {"take.csv", "[34375, 1024]", "its manifest does not read as a JSON object"},
      {"take.csv", R"({"scan_rate": 34375, "scans_per_frame": 1})",
       "its manifest's scans_per_frame is 1: at 34375 scans/s a frame holds 1024 to 65536 scans"},
      {"take.csv", R"({"scan_rate": 34375, "scans_per_frame": 7})",
       "its manifest's scans_per_frame is 7: at 34375 scans/s a frame holds 1024 to 65536 scans"},
      {"take.csv", R"({"scan_rate": 34375, "scans_per_frame": 65537})",
       "its manifest's scans_per_frame is 65537: at 34375 scans/s a frame holds 1024 to 65536 scans"},
      {"take.csv", R"({"scan_rate": 34375, "scans_per_frame": 1024.5})",
       "its manifest's scans_per_frame is 1024.5: at 34375 scans/s a frame holds 1024 to 65536 scans"},
      {"take.csv", R"({"scan_rate": 34375, "scans_per_frame": "2048"})",
       "its manifest's scans_per_frame is \"2048\": at 34375 scans/s a frame holds 1024 to 65536 scans"},
      {"take.csv", R"({"scan_rate": 1000, "scans_per_frame": 29})",
       "its manifest's scans_per_frame is 29: at 1000 scans/s a frame holds 30 to 65536 scans"},
      {"take.wav", R"({"scans_per_frame": 7})",
       "its manifest's scans_per_frame is 7: at 8000 scans/s a frame holds 239 to 65536 scans"},
      // What can be played: the slowest frames at a slow rate, the largest, a WAV of a faster
      // rate than the board's in the program's own 1024 (a recording of its replay), and a
      // WAV's rate being its own whatever its manifest says.
      {"take.csv", R"({"scan_rate": 1000, "scans_per_frame": 30})", "", 30},
      {"take.csv", R"({"scan_rate": 34375.5, "scans_per_frame": 65536})", "", 65536},
      {"take.csv", R"({"scan_rate": 250})", "", 1024},
      {"high.wav", R"({"scan_rate": 48000, "scans_per_frame": 1024})", "", 1024},
      {"take.wav", R"({"scan_rate": "fast", "scans_per_frame": 239})", "", 239},
  };
  for (const Case& c : cases) {
    WriteText(dir / c.file + ".manifest.json", c.manifest);
    ReplayFile f;
    std::string why;
    EXPECT_EQ(f.Open(dir / c.file, why), c.why.empty()) << c.manifest;
    EXPECT_EQ(why, c.why) << c.manifest;
    if (c.why.empty()) EXPECT_EQ(f.ScansPerFrame(), c.frame) << c.manifest;
    std::filesystem::remove(dir / c.file + ".manifest.json");
  }
  // A manifest that is not a file.
  std::filesystem::create_directory(dir / "take.csv.manifest.json");
  ReplayFile f;
  std::string why;
  EXPECT_FALSE(f.Open(dir / "take.csv", why));
  EXPECT_EQ(why, "its manifest is not a file");
}

TEST(ReplayFile, APcmWavOfOneChannelReadsAtFullScaleOne) {
  TempDir dir;
  const std::string path = dir / "mic.wav";
  WriteWav(path, 1, 44100, 100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ReplayFile f;
  std::string why;
  ASSERT_TRUE(f.Open(path, why)) << why;
  EXPECT_EQ(f.Channels(), 1);
  EXPECT_EQ(f.ScanRate(), 44100);
  std::vector<double> got(100);
  ASSERT_EQ(f.Read(0, 100, got.data(), why), 100);
  for (double v : got) EXPECT_LE(std::abs(v), 1.0);
}

TEST(ReplayFile, AFileThatShrinksOrChangesWhileReplayedEndsItsReadsWithWhy) {
  TempDir dir;
  const std::string path = dir / "take.wav";
  WriteWav(path, 8, 34375, 4096, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  ReplayFile f;
  std::string why;
  ASSERT_TRUE(f.Open(path, why)) << why;
  std::vector<double> got(1024 * 8);
  ASSERT_EQ(f.Read(0, 1024, got.data(), why), 1024);
  ASSERT_EQ(::truncate(path.c_str(), 44 + 1024 * 8 * 4), 0);
  EXPECT_EQ(f.Read(1024, 1024, got.data(), why), -1);
  EXPECT_EQ(why, "it shrank while it was replayed");
  std::filesystem::remove(path);
  EXPECT_EQ(f.Read(1024, 1024, got.data(), why), -1);
  EXPECT_EQ(why, "it went (No such file or directory)");
}

TEST(ReplayFile, FilesThatCannotBeReplayedAreRefusedWithOneLine) {
  TempDir dir;
  WriteWav(dir / "nine.wav", 9, 34375, 10, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  WriteWav(dir / "good.wav", 8, 34375, 10, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  {
    // A header cut in the middle: the first 20 bytes of a good file.
    const std::string whole = ReadText(dir / "good.wav");
    WriteText(dir / "truncated.wav", whole.substr(0, 20));
    // The same file with a rate of 0 in its fmt chunk (bytes 24 to 27).
    std::string zero = whole;
    std::memset(zero.data() + 24, 0, 4);
    WriteText(dir / "rate0.wav", zero);
    // Only the header: no sample at all.
    WriteText(dir / "nosamples.wav", whole.substr(0, whole.find("data") + 8));
  }
  WriteText(dir / "empty.wav", "");
  WriteText(dir / "text.wav", "this is not audio, only words in a file whose name ends in .wav\n");
  WriteText(dir / "letters.csv", "scan,ch0,ch1\n0,one,two\n");
  WriteText(dir / "other.csv", "time,value\n0,1\n");
  WriteText(dir / "header.csv", "scan,ch0\n");
  WriteText(dir / "headeronly.csv", "scan,ch0,ch1");
  WriteText(dir / "cutrow.csv", "scan,ch0\n0,1.5");
  WriteText(dir / "wide.csv", "scan,ch0,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8\n0,1,2,3,4,5,6,7,8,9\n");
  std::filesystem::create_directory(dir / "folder.wav");
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);  // opening it must not wait for a writer
  WriteText(dir / "long.csv", "scan,ch0\n0," + std::string(100000, '1') + "\n");

  struct Case {
    const char* file;
    const char* why;  // the whole line, or its start when it ends in '('
  };
  const Case cases[] = {
      {"missing.wav", "No such file or directory"},
      {"folder.wav", "not a file"},
      {"fifo.wav", "not a file"},
      {"long.csv", "row 1 does not read as its scan number and a number"},
      {"empty.wav", "the file is empty"},
      {"truncated.wav", "not a recording that can be read ("},
      {"text.wav", "not a recording that can be read ("},
      {"nine.wav", "9 channels: at most 8 can be replayed"},
      {"rate0.wav", "not a recording that can be read ("},
      {"nosamples.wav", "no samples"},
      {"letters.csv", "row 1 does not read as its scan number and 2 numbers"},
      {"other.csv", "not a recording: its first line is not \"scan,ch0,...\""},
      {"header.csv", "no rows"},
      {"headeronly.csv", "no rows"},
      {"cutrow.csv", "no rows: row 1 ends without its line end"},
      {"wide.csv", "more than 8 channels: at most 8 can be replayed"},
  };
  for (const Case& c : cases) {
    ReplayFile f;
    std::string why;
    EXPECT_FALSE(f.Open(dir / c.file, why)) << c.file;
    const std::string expected = c.why;
    if (expected.back() == '(')
      EXPECT_EQ(why.rfind(expected, 0), 0u) << c.file << ": " << why;
    else
      EXPECT_EQ(why, expected) << c.file;
  }
}

}  // namespace
