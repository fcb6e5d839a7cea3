// SPDX-License-Identifier: GPL-3.0-or-later
// The program's window on the demo board: the real library loaded with dlopen, Run, a few
// seconds of frames on the charts, Stop, and nothing left held by the library.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "ChartFeeding.h"
#include "DemoLibrary.h"
#include "NumberFormat.h"
#include "TForm1.h"
#include "TestSignals.h"
#include "TiPlot.h"
#include "Wait.h"

namespace {

using namespace std::chrono_literals;

const std::string kIntervalPrefix = "Update Interval: ";

std::vector<std::string> LogLines(const TForm1& form) {
  std::vector<std::string> lines;
  for (const QString& line : form.Memo1->toPlainText().split('\n'))
    lines.push_back(line.toStdString());
  return lines;
}

bool Logged(const TForm1& form, const std::string& line) {
  const std::vector<std::string> lines = LogLines(form);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The milliseconds of each "Update Interval: ...ms" line, in the user's decimal separator.
std::vector<double> UpdateIntervals(const TForm1& form) {
  std::vector<double> intervals;
  const std::string& separator = SystemFormatSettings().DecimalSeparator;
  for (std::string line : LogLines(form)) {
    if (line.rfind(kIntervalPrefix, 0) != 0 || line.size() < kIntervalPrefix.size() + 2 ||
        line.compare(line.size() - 2, 2, "ms") != 0) {
      continue;
    }
    std::string number =
        line.substr(kIntervalPrefix.size(), line.size() - kIntervalPrefix.size() - 2);
    if (const size_t at = number.find(separator); at != std::string::npos)
      number.replace(at, separator.size(), ".");
    intervals.push_back(std::stod(number));
  }
  return intervals;
}

TEST(DemoBoardEndToEnd, RunDrawsTheFirstChannelAndStopReleasesTheBoard) {
  DemoLibrary lib;
  ASSERT_TRUE(lib.Loaded()) << lib.Error();
  {
    TForm1 form(lib.Api(), 0, nullptr);
    form.show();

    QTest::mouseClick(form.Button1, Qt::LeftButton);
    EXPECT_TRUE(Logged(form, "Initialized 1 board(s)")) << form.Memo1->toPlainText().toStdString();
    // Three interval lines: 90 frames, about 2.7 s.
    ASSERT_TRUE(WaitUntil([&] { return UpdateIntervals(form).size() >= 3; }, 15s))
        << form.Memo1->toPlainText().toStdString();
    EXPECT_FALSE(Logged(form, "Acquisition stopped")) << "the run ended early";
    for (const double interval : UpdateIntervals(form)) {
      EXPECT_NEAR(interval, 29.8, 1.0) << "the frame clock is 1024 scans at 34375 scans/s";
    }

    // The charts hold the last two frames of channel 0: 8 V, 5 whole cycles per frame.
    for (TiPlot* plot : {form.iPlot1, form.iPlot3}) {
      TiPlotChannel* trace = plot->Channel(0);
      ASSERT_EQ(trace->Count(), 2048);
      int mismatches = 0;
      for (int i = 0; i < trace->Count(); ++i) {
        const auto scan = static_cast<uint64_t>(std::llround(trace->X(i) / kXStep));
        if (std::abs(trace->Y(i) - kxdemo::TestSignalVolts(0, scan)) > 0.001 && ++mismatches <= 3) {
          ADD_FAILURE() << plot->objectName().toStdString() << " point " << i << ": "
                        << trace->Y(i);
        }
      }
      EXPECT_EQ(mismatches, 0);
    }

    QTest::mouseClick(form.Button2, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil(
        [&] { return Logged(form, "Acquisition stopped") && form.Button1->isEnabled(); }, 5s))
        << form.Memo1->toPlainText().toStdString();
    EXPECT_FALSE(form.Button2->isEnabled());
    EXPECT_EQ(lib.Holding(), DemoLibrary::kNothing);
  }
  EXPECT_EQ(lib.Holding(), DemoLibrary::kNothing);
}

}  // namespace
