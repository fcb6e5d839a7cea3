// The real program recording on the demo board, killed with SIGKILL mid-run: the file reads
// back up to less than a second before its end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "RecordingFiles.h"
#include "XSession.h"

namespace {

using namespace std::chrono_literals;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Where the samples of a WAV file begin: after the "data" chunk's id and size.
long DataStart(const std::string& file) {
  const size_t at = file.find("data");
  return at == std::string::npos ? -1 : static_cast<long>(at + 8);
}

TEST(RecordingApp, AKilledRecordingReadsBackToLessThanASecondBeforeItsEnd) {
  XSession x;
  if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  TempDir dir;
  const std::string path = dir / "killed.wav";
  {
    ChildProcess app(KESTRIX_AIN_EXE,
                     {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=", "LANG=C", "LC_ALL=C",
                      "DISPLAY=" + x.Display()},
                     {"--demo", "--record", path});
    ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
    const uint32_t window = x.FindWindow("Kestrix Analog Input");
    ASSERT_NE(window, 0u);
    x.Click(window, 37, 583);  // Run
    ASSERT_TRUE(app.WaitForLine("Initialized 1 board(s)")) << app.Out();
    // Three update intervals: about 90 frames recorded and several header updates.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Count(app.Out(), "Update Interval: ") < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(Count(app.Out(), "Update Interval: "), 3) << app.Out();
    ASSERT_EQ(Count(app.Out(), "Acquisition stopped"), 0) << "the run ended before the kill";
  }  // SIGKILL

  const std::string file = ReadText(path);
  const long start = DataStart(file);
  ASSERT_GT(start, 0);
  const long scansOnDisk = (static_cast<long>(file.size()) - start) / (8 * 4);
  const WavContents w = ReadWav(path);
  ASSERT_TRUE(w.Ok) << w.Error;
  EXPECT_EQ(w.Info.frames % 1024, 0) << "whole frames";
  EXPECT_GE(w.Info.frames, 60 * 1024) << "the file was cut off long before its end";
  EXPECT_LE(scansOnDisk - w.Info.frames, 34375) << "more than a second lost";
  // The demo board's input 0 repeats every frame, input 7 is a steady 2.5 V.
  for (sf_count_t s = 0; s < w.Info.frames; ++s) {
    if (s + 1024 < w.Info.frames) ASSERT_EQ(w.At(s + 1024, 0), w.At(s, 0)) << "scan " << s;
    ASSERT_NEAR(w.At(s, 7), 2.5, 20.0 / 65536) << "scan " << s;
  }
}

}  // namespace
