// SPDX-License-Identifier: GPL-3.0-or-later
// The real program in a real window on a private X server.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <QImage>
#include <regex>

#include "ChartSetup.h"
#include "CommaLocale.h"
#include "TestClient.h"
#include "TiPlot.h"
#include "PortHolder.h"
#include "XSession.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kEnv = {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=",
                                       "LANG=C", "LC_ALL=C"};

struct AppFixture : ::testing::Test {
  XSession x;
  void SetUp() override {
    if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  }
  std::vector<std::string> Env() const {
    auto env = kEnv;
    env.push_back("DISPLAY=" + x.Display());
    return env;
  }
};

// Sets `var` ("NAME=value") in `env`, replacing an earlier value.
void Set(std::vector<std::string>& env, const std::string& var) {
  const std::string name = var.substr(0, var.find('=') + 1);
  std::erase_if(env, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
  env.push_back(var);
}

// A chart as the window sets it up, before any data, showing `readout`: drawn here by the
// charts' own code, as the reference for the real window's pixels.
constexpr int kChartWidth = 513;
constexpr int kChartHeight = 125;
std::vector<uint32_t> ChartPixels(const QString& readout) {
  TiPlot iPlot1, iPlot2, iPlot3;
  SetUpCharts(&iPlot1, &iPlot2, &iPlot3);
  iPlot1.Annotation(0)->SetText(readout);
  iPlot1.resize(kChartWidth, kChartHeight);
  iPlot1.replot();
  const QImage image = iPlot1.grab().toImage().convertToFormat(QImage::Format_RGB32);
  std::vector<uint32_t> pixels;
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) pixels.push_back(row[x] & 0xFFFFFFu);
  }
  return pixels;
}

// Pixels that differ between two pictures of a chart, leaving out the 5 rows at the top and
// at the bottom that the neighbouring charts overlap.
int Differences(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size()) return -1;
  int n = 0;
  for (size_t i = 5 * kChartWidth; i + 5 * kChartWidth < a.size(); ++i) n += a[i] != b[i];
  return n;
}

TEST_F(AppFixture, StartsWithThePortLineAndEndsWithStatusZeroWhenClosed) {
  ChildProcess app(KESTRIX_AIN_EXE, Env());
  ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
  // Clients are served while the window runs, and nothing of theirs reaches the log.
  TestClient client(5201), idle(5201);
  ASSERT_TRUE(client.Send("SCALE 1\nnoise\nQUIT\n"));
  EXPECT_EQ(client.Read(100), "Label -> 1\r\nGoodbye...\r\n");
  EXPECT_TRUE(client.SeesEnd());
  const uint32_t window = x.FindWindow("Kestrix Analog Input");
  ASSERT_NE(window, 0u);
  x.Close(window);
  EXPECT_EQ(app.WaitExit(), 0) << app.Err();
  EXPECT_EQ(app.Out(), "TCP Server started on port: 5201\n");
  EXPECT_TRUE(idle.SeesEnd());  // closed with the window, without a reply
}

// The error box ends the program with status 1, closed by its user or by a signal.
TEST_F(AppFixture, PortAlreadyTakenShowsTheErrorAndExitsWithStatusOne) {
  const PortHolder holder(5201);
  ASSERT_TRUE(holder.Listening());

  for (const int signal : {0, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ChildProcess app(KESTRIX_AIN_EXE, Env());
    const uint32_t box = x.FindWindow("kestrix-ain");  // the error box; the window never shows
    ASSERT_NE(box, 0u) << app.Err();
    EXPECT_EQ(x.FindWindow("Kestrix Analog Input", std::chrono::milliseconds(200)), 0u);
    if (signal == 0) {
      x.Close(box);
    } else {
      app.Signal(signal);
    }
    EXPECT_EQ(app.WaitExit(), 1);
    EXPECT_NE(app.Err().find("Could not bind socket. Address and port are already in use.\n"),
              std::string::npos);
    EXPECT_EQ(app.Out(), "");  // no log line: the window was never made
  }
}

// The real program on the demo board under a locale whose decimal separator is a comma.
TEST_F(AppFixture, CommaLocaleWritesCommasInTheReadoutsAndTheLog) {
  const CommaLocale locale;
  ASSERT_TRUE(locale.Ok()) << "localedef could not make " << CommaLocale::kName;
  auto env = Env();
  Set(env, "LOCPATH=" + locale.Dir());
  Set(env, std::string("LC_ALL=") + CommaLocale::kName);
  Set(env, std::string("LANG=") + CommaLocale::kName);
  Set(env, "LD_LIBRARY_PATH=" KX_DEMO_DIR);
  ChildProcess app(KESTRIX_AIN_EXE, env);
  ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
  const uint32_t window = x.FindWindow("Kestrix Analog Input");
  ASSERT_NE(window, 0u);

  // Each chart's readout shows 2,50 from the start.
  const std::vector<uint32_t> comma = ChartPixels("2,50");
  const std::vector<uint32_t> period = ChartPixels("2.50");
  ASSERT_GT(Differences(comma, period), 0);
  const struct {
    const char* name;
    int top;
  } charts[] = {{"iPlot1", 24}, {"iPlot2", 144}, {"iPlot3", 264}};
  for (const auto& chart : charts) {
    SCOPED_TRACE(chart.name);
    std::vector<uint32_t> shown;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {  // until the window has been painted
      shown = x.Grab(window, 62, chart.top, kChartWidth, kChartHeight);
    } while (Differences(shown, comma) != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(Differences(shown, comma), 0)
        << "pixels unlike \"2,50\": " << Differences(shown, comma)
        << ", unlike \"2.50\": " << Differences(shown, period);
  }

  // Run: real frames, and "Update Interval: " lines with a decimal comma. A machine too busy
  // to draw every frame in time overruns the board's ring, which ends the run: then Stop and
  // Run again.
  auto run = [&] {
    for (int attempt = 0; attempt < 5; ++attempt) {  // Run may still be disabled a moment
      x.Click(window, 37, 583);
      if (app.WaitForLine("Initialized 1 board(s)", 2s)) return true;
    }
    return false;
  };
  ASSERT_TRUE(run()) << app.Err();
  const std::regex interval("Update Interval: [0-9]+(,[0-9]+)?ms");
  std::optional<std::string> withComma;  // 29,8 or so; a whole 30 has no decimals
  for (int lines = 0; lines < 10 && !withComma; ++lines) {
    const auto line = app.WaitForLineWhere(
        [](const std::string& l) {
          return l.rfind("Update Interval: ", 0) == 0 || l == "Acquisition stopped";
        },
        15s);
    ASSERT_TRUE(line.has_value()) << app.Out() << app.Err();
    if (*line == "Acquisition stopped") {
      x.Click(window, 37, 607);  // Stop
      ASSERT_TRUE(run()) << app.Err();
      continue;
    }
    EXPECT_TRUE(std::regex_match(*line, interval)) << *line;
    if (line->find(',') != std::string::npos) withComma = line;
  }
  EXPECT_TRUE(withComma.has_value()) << app.Out();

  x.Close(window);
  EXPECT_EQ(app.WaitExit(), 0) << app.Err();
  EXPECT_EQ(app.Out().find('.'), std::string::npos) << app.Out();
  EXPECT_EQ(app.Err().find("UTF-8"), std::string::npos) << app.Err();  // no locale warning
}

}  // namespace
