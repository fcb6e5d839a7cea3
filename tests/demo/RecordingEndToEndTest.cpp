// SPDX-License-Identifier: GPL-3.0-or-later
// Recording on the demo board: the real library loaded with dlopen, the real window, real
// files read back. (The real program killed mid-recording: tests/app/RecordingAppTest.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <charconv>
#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DemoLibrary.h"
#include "RecordFile.h"
#include "RecordingFiles.h"
#include "TForm1.h"
#include "TiPlot.h"
#include "TestSignals.h"
#include "Wait.h"

using namespace std::chrono_literals;

namespace {

constexpr int kChannels = 8;
constexpr int kScansPerFrame = 1024;
constexpr double kLsb = 20.0 / 65536;  // one code at +-10 V

// Scan after scan, 8 volts each, from a WAV or CSV recording.
std::vector<double> ReadVolts(const std::string& path, std::string& problem) {
  std::vector<double> volts;
  if (path.ends_with(".wav")) {
    const WavContents w = ReadWav(path);
    if (!w.Ok || w.Info.channels != kChannels || w.Info.samplerate != 34375) {
      problem = "not an 8-channel WAV at 34375 Hz: " + w.Error;
      return volts;
    }
    volts.assign(w.Samples.begin(), w.Samples.end());
    return volts;
  }
  const std::string text = ReadText(path);
  const std::string header = "scan,ch0,ch1,ch2,ch3,ch4,ch5,ch6,ch7\n";
  if (text.rfind(header, 0) != 0) {
    problem = "header: " + text.substr(0, 60);
    return volts;
  }
  const char* p = text.data() + header.size();
  const char* end = text.data() + text.size();
  for (int64_t row = 0; p < end; ++row) {
    int64_t scan = -1;
    p = std::from_chars(p, end, scan).ptr;
    if (scan != row) {
      problem = "row " + std::to_string(row) + " has scan " + std::to_string(scan);
      return volts;
    }
    for (int c = 0; c < kChannels; ++c) {
      double v = 0;
      const auto r = std::from_chars(p + 1, end, v);  // after the comma
      if (*p != ',' || r.ec != std::errc()) {
        problem = "row " + std::to_string(row) + " is not 8 numbers";
        return volts;
      }
      volts.push_back(v);
      p = r.ptr;
    }
    if (p == end || *p++ != '\n') {
      problem = "row " + std::to_string(row) + " does not end the line";
      return volts;
    }
  }
  return volts;
}

// Whole frames; input 0 (5 cycles a frame) the same in every frame to the last bit and the
// demo's sine to within a code; input 7 a steady 2.5 V.
void ExpectDemoSignals(const std::vector<double>& volts) {
  const size_t scans = volts.size() / kChannels;
  ASSERT_EQ(volts.size() % (kChannels * kScansPerFrame), 0u) << "not whole frames";
  int bad = 0;
  for (size_t s = 0; s < scans && bad < 5; ++s) {
    const double ch0 = volts[s * kChannels];
    if (s + kScansPerFrame < scans && volts[(s + kScansPerFrame) * kChannels] != ch0) {
      ADD_FAILURE() << "input 0 at scan " << s + kScansPerFrame << " differs from a frame before";
      ++bad;
    }
    if (std::abs(ch0 - kxdemo::TestSignalVolts(0, s)) > kLsb) {
      ADD_FAILURE() << "input 0 at scan " << s << ": " << ch0;
      ++bad;
    }
    if (std::abs(volts[s * kChannels + 7] - 2.5) > kLsb) {
      ADD_FAILURE() << "input 7 at scan " << s << ": " << volts[s * kChannels + 7];
      ++bad;
    }
  }
}

std::vector<std::string> LogLines(const TForm1& form) {
  std::vector<std::string> lines;
  for (const QString& line : form.Memo1->toPlainText().split('\n')) lines.push_back(line.toStdString());
  return lines;
}

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST(RecordingEndToEnd, EachRunOnTheDemoBoardWritesWholeFramesToAFileOfItsOwn) {
  DemoLibrary lib;
  ASSERT_TRUE(lib.Loaded()) << lib.Error();
  for (const char* name : {"run.wav", "run.csv"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    TForm1 form(lib.Api(), 0, nullptr);
    form.RunSession().RecordTo(dir / name);
    form.show();
    const std::string second = NumberedPath(dir / name, 2);
    for (const std::string& expected : {dir / name, second}) {
      const int intervals = CountPrefix(LogLines(form), "Update Interval: ");
      QTest::mouseClick(form.Button1, Qt::LeftButton);
      ASSERT_TRUE(WaitUntil(
          [&] { return CountPrefix(LogLines(form), "Update Interval: ") >= intervals + 2; }, 15s));
      QTest::mouseClick(form.Button2, Qt::LeftButton);
      ASSERT_TRUE(WaitUntil([&] { return form.Button1->isEnabled(); }, 10s));

      // "Recorded <frames> frames to <path>", a line per limit, the charts' line if a slow
      // moment made them skip, then "Acquisition stopped".
      std::vector<std::string> log = LogLines(form);
      ASSERT_GE(log.size(), 5u);
      ASSERT_EQ(log.back(), "Acquisition stopped");
      log.pop_back();
      if (log.back().rfind("Charts skipped ", 0) == 0) log.pop_back();
      std::vector<std::string> limits(log.end() - 3, log.end());
      log.resize(log.size() - 3);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(log.back(), m, std::regex("Recorded (\\d+) frames to (.*)"))) << log.back();
      EXPECT_EQ(m[2].str(), expected);
      const size_t frames = std::stoul(m[1].str());
      EXPECT_GE(frames, 60u) << "two update intervals are 60 frames";
      // Input 0 rises and falls through 2.5 V five times a frame, on every chart's default level.
      for (int i = 0; i < 3; ++i) {
        std::smatch c;
        ASSERT_TRUE(std::regex_match(limits[static_cast<size_t>(i)], c,
                                     std::regex("Limit " + std::to_string(i + 1) + " at 2\\.50 V: (\\d+) rising, (\\d+) falling")))
            << limits[static_cast<size_t>(i)];
        EXPECT_NEAR(std::stod(c[1].str()), 5.0 * static_cast<double>(frames), 1.0);
        EXPECT_NEAR(std::stod(c[2].str()), 5.0 * static_cast<double>(frames), 1.0);
      }

      std::string problem;
      const std::vector<double> volts = ReadVolts(expected, problem);
      ASSERT_EQ(problem, "");
      EXPECT_EQ(volts.size(), frames * kScansPerFrame * kChannels) << "as many frames as the log says";
      ExpectDemoSignals(volts);
    }
  }
  EXPECT_EQ(lib.Holding(), DemoLibrary::kNothing);
}

// The GUI thread held busy for two seconds mid-run (a posted call that sleeps): the board is not
// held up, the file gets every frame, the charts skip frames, say so, and draw again at once.
TEST(RecordingEndToEnd, BusyWindowCostsTheChartsFramesButNotTheRecording) {
  DemoLibrary lib;
  ASSERT_TRUE(lib.Loaded()) << lib.Error();
  TempDir dir;
  TForm1 form(lib.Api(), 0, nullptr);
  form.RunSession().RecordTo(dir / "busy.wav");
  form.show();
  int repaints = 0;
  QObject::connect(form.iPlot2, &TiPlot::afterReplot, [&] { ++repaints; });
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return CountPrefix(LogLines(form), "Update Interval: ") >= 1; }, 15s));
  bool stalled = false;
  QMetaObject::invokeMethod(&form, [&] {
    std::this_thread::sleep_for(2s);
    stalled = true;
  }, Qt::QueuedConnection);
  ASSERT_TRUE(WaitUntil([&] { return stalled; }));
  const int afterStall = repaints;
  ASSERT_TRUE(WaitUntil([&] { return repaints >= afterStall + 3; }, 2s)) << "the charts draw again";
  QTest::mouseClick(form.Button2, Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return form.Button1->isEnabled(); }, 10s));

  const std::vector<std::string> log = LogLines(form);
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(CountPrefix(log, "Acquisition ended"), 0);
  EXPECT_EQ(CountPrefix(log, "Recording lost"), 0);
  std::smatch recorded;  // before the three limits' lines
  ASSERT_TRUE(std::regex_match(log[log.size() - 6], recorded, std::regex("Recorded (\\d+) frames to .*")))
      << log[log.size() - 6];
  std::smatch skipped;
  ASSERT_TRUE(std::regex_match(log[log.size() - 2], skipped,
                               std::regex("Charts skipped (\\d+) of (\\d+) frames while the window was busy")))
      << log[log.size() - 2];
  EXPECT_EQ(log.back(), "Acquisition stopped");
  EXPECT_EQ(recorded[1].str(), skipped[2].str()) << "every frame of the run is in the file";
  EXPECT_GE(std::stoi(skipped[1].str()), 50) << "two seconds are 67 frames";
  std::string problem;
  const std::vector<double> volts = ReadVolts(dir / "busy.wav", problem);
  ASSERT_EQ(problem, "");
  EXPECT_EQ(volts.size(), std::stoul(recorded[1].str()) * kScansPerFrame * kChannels);
  ExpectDemoSignals(volts);
}

// The window goes while its GUI thread is stalled and frames and lines are queued for it: the
// run ends by the stop rule, nothing queued runs into freed charts, the board is released.
TEST(RecordingEndToEnd, WindowClosedWhileStalledWithCallsQueued) {
  DemoLibrary lib;
  ASSERT_TRUE(lib.Loaded()) << lib.Error();
  TempDir dir;
  auto form = std::make_unique<TForm1>(lib.Api(), 0, nullptr);
  form->RunSession().RecordTo(dir / "closed.wav");
  form->show();
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return CountPrefix(LogLines(*form), "Update Interval: ") >= 1; }, 15s));
  std::this_thread::sleep_for(1200ms);  // stalled: 40 frames and a line queue up meanwhile
  form.reset();
  EXPECT_EQ(lib.Holding(), DemoLibrary::kNothing);
  std::string problem;
  EXPECT_FALSE(ReadVolts(dir / "closed.wav", problem).empty());
  EXPECT_EQ(problem, "");
}

}  // namespace
