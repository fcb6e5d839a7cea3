// SPDX-License-Identifier: GPL-3.0-or-later
// Replaying a recording through the real program: a run recorded on the demo board, played
// back at 16x to a stream subscriber frame for frame and bit for bit, seek, pause and loop
// through the control socket; and every file that cannot be replayed refused on the command
// line, before any window, with one line and exit status 1.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "FreeEndpoint.h"
#include "RecordingFiles.h"
#include "XSession.h"

namespace {

using namespace std::chrono_literals;

bool HasLines(const std::string& text, const std::string& lines) {
  return ("\n" + text).find("\n" + lines + "\n") != std::string::npos;
}

TEST(Replay, ARecordingPlaysBackFrameForFrameAndSeeksPausesAndLoops) {
  XSession x;
  if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  TempDir dir;
  const std::string wav = dir / "take.wav";
  const std::vector<std::string> env = {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=", "LANG=C", "LC_ALL=C",
                                        "DISPLAY=" + x.Display()};
  {
    const std::string control = FreeEndpoint();
    ChildProcess app(KESTRIX_AIN_EXE, env, {"--demo", "--record", wav, "--control", control});
    ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
    ChildProcess session("/usr/bin/python3", {}, {KX_TESTS_DIR "/replay_session.py", "record", control});
    ASSERT_EQ(session.WaitExit(60s), 0) << session.Out() << session.Err();
    app.Signal(SIGTERM);
    ASSERT_EQ(app.WaitExit(20s), 0) << app.Err();
  }
  const std::string stream = FreeEndpoint();
  const std::string control = FreeEndpoint();
  const std::string again = dir / "again.wav";
  ChildProcess app(KESTRIX_AIN_EXE, env, {"--replay", wav, "--stream", stream, "--control", control, "--record", again});
  ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
  ChildProcess session("/usr/bin/python3", {}, {KX_TESTS_DIR "/replay_session.py", "replay", stream, control, wav});
  EXPECT_EQ(session.WaitExit(120s), 0) << session.Out() << session.Err() << app.Out();
  std::cout << session.Out();
  // The file's end, told before the designed line of a run's end; the crossings said to be
  // found anew.
  const std::string log = app.Out();
  const size_t finished = log.find("\nReplay finished\n");
  ASSERT_NE(finished, std::string::npos) << log;
  EXPECT_LT(finished, log.find("\nAcquisition stopped\n", finished)) << log;
  EXPECT_TRUE(HasLines(log, "Remote: seek 10")) << log;
  EXPECT_NE(log.find(" falling, found anew\n"), std::string::npos) << log;
  // The first pass, recorded again, holds the original's samples exactly.
  const WavContents original = ReadWav(wav);
  const WavContents copy = ReadWav(again);
  ASSERT_TRUE(original.Ok && copy.Ok) << original.Error << copy.Error;
  EXPECT_EQ(copy.Info.channels, original.Info.channels);
  EXPECT_EQ(copy.Info.samplerate, original.Info.samplerate);
  EXPECT_TRUE(copy.Samples == original.Samples) << copy.Info.frames << " scans against " << original.Info.frames;
  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(20s), 0) << app.Err();
}

TEST(Replay, FilesThatCannotBePlayedEndTheProgramBeforeAnyWindow) {
  TempDir dir;
  {
    std::ofstream(dir / "empty.wav");
    std::ofstream(dir / "text.wav") << "not audio\n";
    std::ofstream(dir / "letters.csv") << "scan,ch0\n0,zero\n";
    // Manifests that lie about the rate or ask for frames the replay cannot give.
    std::ofstream(dir / "rate.csv") << "scan,ch0\n0,1.5\n";
    std::ofstream(dir / "rate.csv.manifest.json") << R"({"scan_rate": -1, "scans_per_frame": 1024})";
    std::ofstream(dir / "frames.csv") << "scan,ch0\n0,1.5\n";
    std::ofstream(dir / "frames.csv.manifest.json") << R"({"scan_rate": 34375, "scans_per_frame": 7})";
    SF_INFO info{};
    info.channels = 9;
    info.samplerate = 8000;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open((dir / "nine.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const std::vector<float> scan(9, 0.5f);
    sf_writef_float(f, scan.data(), 1);
    sf_close(f);
  }
  struct Case {
    const char* file;
    const char* line;
  };
  const Case cases[] = {
      {"missing.wav", "No such file or directory"},
      {"empty.wav", "the file is empty"},
      {"text.wav", "not a recording that can be read (Format not recognised.)"},
      {"letters.csv", "row 1 does not read as its scan number and a number"},
      {"nine.wav", "9 channels: at most 8 can be replayed"},
      {"rate.csv", "its manifest's scan_rate is -1, not a number of scans per second above 0"},
      {"frames.csv", "its manifest's scans_per_frame is 7: at 34375 scans/s a frame holds 1024 to 65536 scans"},
  };
  for (const Case& c : cases) {
    // No display at all: the file is refused before one would be needed.
    ChildProcess app(KESTRIX_AIN_EXE, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb", "LANG=C", "LC_ALL=C"},
                     {"--replay", dir / c.file});
    EXPECT_EQ(app.WaitExit(20s), 1) << c.file;
    EXPECT_EQ(app.Err(), "kestrix-ain: cannot replay " + (dir / c.file) + ": " + c.line + "\n") << c.file;
    EXPECT_EQ(app.Out(), "") << c.file;
  }
  ChildProcess both(KESTRIX_AIN_EXE, {"LANG=C", "LC_ALL=C"}, {"--replay", dir / "x.wav", "--demo"});
  EXPECT_EQ(both.WaitExit(20s), 2);
  EXPECT_NE(both.Err().find("Options 'replay' and 'demo' cannot be used together"), std::string::npos) << both.Err();
}

}  // namespace
