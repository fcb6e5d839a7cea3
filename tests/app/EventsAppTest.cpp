// SPDX-License-Identifier: GPL-3.0-or-later
// The real program's limit events end to end on the demo board: a Python script subscribes to
// the stream, runs the program through its control socket, marks a moment and stops; the
// events the stream delivered, the events file beside the recording, crossings recomputed from
// the recording itself and the log must all tell the same story. The example client reads
// the same run live and from the files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "RecordingFiles.h"
#include "FreeEndpoint.h"
#include "XSession.h"

namespace {

using namespace std::chrono_literals;

bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(LimitEvents, StreamEventsFileRecordingAndLogAgreeAndTheExampleReadsThem) {
  XSession x;
  if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  TempDir dir;
  const std::string stream = FreeEndpoint();
  const std::string control = FreeEndpoint();
  const std::string wav = dir / "take.wav";
  const std::string label = R"(valve "B", open)";  // a comma and quotes: quoted in the file
  ChildProcess app(KESTRIX_AIN_EXE,
                   {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=", "LANG=C", "LC_ALL=C", "DISPLAY=" + x.Display()},
                   {"--demo", "--record", wav, "--stream", stream, "--control", control});
  ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();

  ChildProcess live("/usr/bin/python3", {}, {KX_EXAMPLES_DIR "/events_client.py", "--endpoint", stream, "--runs", "1"});
  ASSERT_TRUE(live.WaitForLineWhere([](const std::string& l) { return l.rfind("connected", 0) == 0; }))
      << live.Err();
  ChildProcess session("/usr/bin/python3", {},
                       {KX_TESTS_DIR "/events_session.py", "session", stream, control, label, dir / "stream.json"});
  ASSERT_EQ(session.WaitExit(120s), 0) << session.Out() << session.Err() << app.Out();
  ASSERT_EQ(live.WaitExit(20s), 0) << live.Out() << live.Err();

  // Channel 0 as libsndfile reads the recording, for the script's own crossing detector.
  const WavContents w = ReadWav(wav);
  ASSERT_TRUE(w.Ok) << w.Error;
  ASSERT_EQ(w.Info.channels, 8);
  {
    std::ofstream ch0(dir / "ch0.f32", std::ios::binary);
    for (sf_count_t s = 0; s < w.Info.frames; ++s) {
      const float v = w.At(s, 0);
      ch0.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  ChildProcess checked("/usr/bin/python3", {},
                       {KX_TESTS_DIR "/events_session.py", "check", dir / "stream.json", wav + ".events.csv",
                        dir / "ch0.f32", label});
  EXPECT_EQ(checked.WaitExit(120s), 0) << checked.Out() << checked.Err();
  std::cout << checked.Out();

  // The log: the mark as the script sent it, and each limit's crossings five up and five
  // down a frame.
  const std::string log = app.Out();
  const long frames = static_cast<long>(w.Info.frames / 1024);
  const std::string n = std::to_string(5 * frames);
  std::vector<std::string> expected = {"Remote: mark " + label};
  for (int limit = 1; limit <= 3; ++limit)
    expected.push_back("Limit " + std::to_string(limit) + " at 2.50 V: " + n + " rising, " + n + " falling");
  for (const std::string& line : expected) EXPECT_TRUE(HasLine(log, line)) << line << "\n" << log;

  // The example client: live, the run's totals; from the files, the same per source and kind.
  const std::string both = std::to_string(10 * frames);
  EXPECT_TRUE(HasLine(live.Out(), "run 1 ended: limit1 " + both + ", limit2 " + both + ", limit3 " + both + ", mark 1"))
      << live.Out();
  ChildProcess example("/usr/bin/python3", {"MPLBACKEND=Agg"}, {KX_EXAMPLES_DIR "/events_client.py", "--recording", wav});
  ASSERT_EQ(example.WaitExit(120s), 0) << example.Out() << example.Err();
  const std::string said = example.Out();
  expected = {wav + ": " + std::to_string(w.Info.frames) + " scans of 8 channels at 34375 scans/s",
              wav + ".events.csv: " + std::to_string(30 * frames + 1) + " events",
              "  mark mark: 1"};
  for (const std::string source : {"limit1", "limit2", "limit3"}) {
    expected.push_back("  " + source + " falling: " + n);
    expected.push_back("  " + source + " rising: " + n);
  }
  for (const std::string& line : expected) EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  const auto mark = said.find("  mark at scan ");
  ASSERT_NE(mark, std::string::npos) << said;
  EXPECT_EQ(said.substr(mark, said.find('\n', mark) - mark).ends_with(": " + label), true) << said;
  // The plot when matplotlib is there, a word that it is not otherwise.
  EXPECT_TRUE(std::filesystem::exists(wav + ".events.png") ? HasLine(said, "plot saved to " + wav + ".events.png")
                                                           : HasLine(said, "no plot: matplotlib is not installed "
                                                                           "(Debian: python3-matplotlib)"))
      << said;
}

}  // namespace
