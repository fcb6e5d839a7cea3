// SPDX-License-Identifier: GPL-3.0-or-later
// The Scope's filter bar on a real feed fed frames as the frame loop offers them: each change
// reaching the feed at once, refusals leaving the feed as it was, settings through an ini file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "ScopeFeed.h"
#include "ScopeFilterBar.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

// 25600 scans/s puts 50, 100, 150 and 1000 Hz on bin centres at every N from 1024 up, so the
// readouts are exact to their digits.
constexpr double kRate = 25600;
constexpr int kScansPerFrame = 1024;

template <typename Pred>
bool Within(Pred done, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

double Sine(int64_t scan, double hz, double rms) {
  return rms * std::numbers::sqrt2 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(scan) / kRate);
}

// AI0: 1 V rms at 1000 Hz with 2 mV rms of 50 Hz mains; AI1: 100 mV rms at 3000 Hz.
double Signal(int64_t scan, int channel) {
  return channel == 0 ? Sine(scan, 1000, 1.0) + Sine(scan, 50, 0.002) : Sine(scan, 3000, 0.1);
}

RunShape Board(int channels, double rate) {
  RunShape shape;
  shape.ChannelCount = channels;
  for (int c = 0; c < channels; ++c) shape.ChannelList.push_back(static_cast<uint32_t>(c));
  shape.ScanRate = rate;
  shape.ScansPerFrame = kScansPerFrame;
  return shape;
}

// A run on the feed, offered frame by frame as the frame loop would.
class BoardRun {
 public:
  explicit BoardRun(ScopeFeed& feed, RunShape shape = Board(2, kRate)) : feed_(feed), shape_(std::move(shape)) {
    feed_.BeginRun(shape_);
  }
  // Offers `frames` frames of Signal and waits until the feed has taken them.
  void Offer(int frames) {
    const int ch = shape_.ChannelCount;
    std::vector<double> volts(static_cast<size_t>(kScansPerFrame * ch));
    for (int f = 0; f < frames; ++f) {
      for (int s = 0; s < kScansPerFrame; ++s)
        for (int c = 0; c < ch; ++c) volts[static_cast<size_t>(s * ch + c)] = Signal(next_ + s, c);
      TapFrame frame;
      frame.Volts = volts.data();
      frame.Scans = kScansPerFrame;
      frame.FirstScan = next_;
      next_ += kScansPerFrame;
      const uint64_t before = feed_.Taken();
      feed_.Offer(frame);
      ASSERT_TRUE(Within([&] { return feed_.Taken() > before; }));  // no frame skipped
    }
  }

 private:
  ScopeFeed& feed_;
  RunShape shape_;
  int64_t next_ = 0;
};

template <typename T>
T* Child(const QWidget& parent, const char* name) {
  T* child = parent.findChild<T*>(QString::fromLatin1(name));
  if (child == nullptr) ADD_FAILURE() << "no " << name;
  return child;
}

bool Same(const DisplayFilters::Settings& a, const DisplayFilters::Settings& b) {
  return a.Notch.On == b.Notch.On && a.Notch.MainsHz == b.Notch.MainsHz && a.Notch.Harmonics == b.Notch.Harmonics &&
         a.BandPass.On == b.BandPass.On && a.BandPass.Order == b.BandPass.Order &&
         a.BandPass.LowHz == b.BandPass.LowHz && a.BandPass.HighHz == b.BandPass.HighHz;
}

// ---- the filter bar ----

class FilterBarTest : public ::testing::Test {
 protected:
  ScopeFeed feed_;
  ScopeFilterBar bar_{feed_};
  QSignalSpy changed_{&bar_, &ScopeFilterBar::FiltersChanged};
  QLabel& Refused() { return *Child<QLabel>(bar_, "filtersRefused"); }
};

TEST_F(FilterBarTest, EachChangeSetsTheFeedAtOnceAndSaysWhetherAFilterIsOn) {
  Child<QCheckBox>(bar_, "notchOn")->setChecked(true);
  EXPECT_TRUE(feed_.Filters().Notch.On);
  ASSERT_EQ(changed_.count(), 1);
  EXPECT_EQ(changed_.takeFirst().at(0).toBool(), true);

  Child<QComboBox>(bar_, "notchMains")->setCurrentIndex(1);
  Child<QSpinBox>(bar_, "notchHarmonics")->setValue(5);
  Child<QCheckBox>(bar_, "bandPassOn")->setChecked(true);
  Child<QComboBox>(bar_, "bandPassOrder")->setCurrentIndex(3);
  Child<QDoubleSpinBox>(bar_, "bandPassLow")->setValue(20);
  Child<QDoubleSpinBox>(bar_, "bandPassHigh")->setValue(2000);
  DisplayFilters::Settings expected;
  expected.Notch = {true, 60.0, 5};
  expected.BandPass = {true, 8, 20.0, 2000.0};
  EXPECT_TRUE(Same(feed_.Filters(), expected));
  EXPECT_EQ(changed_.count(), 6);

  Child<QCheckBox>(bar_, "notchOn")->setChecked(false);
  Child<QCheckBox>(bar_, "bandPassOn")->setChecked(false);
  EXPECT_FALSE(feed_.FiltersOn());
  ASSERT_EQ(changed_.count(), 8);
  EXPECT_EQ(changed_.last().at(0).toBool(), false);
  EXPECT_TRUE(Refused().text().isEmpty());
}

// A setting the filters cannot meet leaves the feed's filters as they were and says why
// beside the controls; the next change that is taken clears it.
TEST_F(FilterBarTest, ARefusalShowsWhyAndLeavesTheFeedAsItWas) {
  struct Case {
    const char* name;
    double rate;  // of the run; 0: none yet (the board's 34375 scans/s)
    std::function<void(ScopeFilterBar&)> change;
    const char* why;
    std::function<void(ScopeFilterBar&)> fix;
  };
  const Case cases[] = {
      {"low at or above high", 0, [](ScopeFilterBar& b) { Child<QDoubleSpinBox>(b, "bandPassLow")->setValue(1000); },
       "must be below high edge", [](ScopeFilterBar& b) { Child<QDoubleSpinBox>(b, "bandPassLow")->setValue(10); }},
      {"high above Nyquist", 0,
       [](ScopeFilterBar& b) { Child<QDoubleSpinBox>(b, "bandPassHigh")->setValue(20000); }, "is not below",
       [](ScopeFilterBar& b) { Child<QDoubleSpinBox>(b, "bandPassHigh")->setValue(15000); }},
      {"high above a slow run's Nyquist", 2048,
       [](ScopeFilterBar& b) { Child<QDoubleSpinBox>(b, "bandPassHigh")->setValue(1500); }, "is not below",
       [](ScopeFilterBar& b) { Child<QDoubleSpinBox>(b, "bandPassHigh")->setValue(900); }},
      {"notch harmonic above a slow run's Nyquist", 2048,
       [](ScopeFilterBar& b) { Child<QSpinBox>(b, "notchHarmonics")->setValue(30); }, "harmonic 30",
       [](ScopeFilterBar& b) { Child<QSpinBox>(b, "notchHarmonics")->setValue(20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopeFeed feed;
    if (c.rate > 0) {
      feed.Watch(true);
      BoardRun run(feed, Board(1, c.rate));
      run.Offer(1);  // the feed checks against the rate of the run it holds
    }
    ScopeFilterBar bar(feed);
    QSignalSpy changed(&bar, &ScopeFilterBar::FiltersChanged);
    Child<QCheckBox>(bar, "notchOn")->setChecked(true);
    Child<QCheckBox>(bar, "bandPassOn")->setChecked(true);
    const DisplayFilters::Settings before = feed.Filters();
    ASSERT_TRUE(before.Notch.On && before.BandPass.On);
    changed.clear();

    c.change(bar);
    const QLabel& refused = *Child<QLabel>(bar, "filtersRefused");
    EXPECT_THAT(refused.text().toStdString(), HasSubstr(c.why));
    EXPECT_EQ(bar.Refusal(), refused.text());
    EXPECT_TRUE(Same(feed.Filters(), before));
    EXPECT_EQ(changed.count(), 0);

    c.fix(bar);
    EXPECT_TRUE(refused.text().isEmpty());
    EXPECT_TRUE(Same(feed.Filters(), bar.Asked()));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.first().at(0).toBool(), true);
  }
}

TEST_F(FilterBarTest, SettingsRoundTripThroughAnIniFileAndSetTheFeed) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("kestrix.ini");
  Child<QCheckBox>(bar_, "notchOn")->setChecked(true);
  Child<QComboBox>(bar_, "notchMains")->setCurrentIndex(1);
  Child<QSpinBox>(bar_, "notchHarmonics")->setValue(3);
  Child<QCheckBox>(bar_, "bandPassOn")->setChecked(true);
  Child<QComboBox>(bar_, "bandPassOrder")->setCurrentIndex(2);
  Child<QDoubleSpinBox>(bar_, "bandPassLow")->setValue(5.5);
  Child<QDoubleSpinBox>(bar_, "bandPassHigh")->setValue(500.25);
  {
    QSettings settings(path, QSettings::IniFormat);
    bar_.SaveSettings(settings);
  }
  ScopeFeed feed;
  ScopeFilterBar bar(feed);
  QSignalSpy changed(&bar, &ScopeFilterBar::FiltersChanged);
  bar.LoadSettings(QSettings(path, QSettings::IniFormat));
  EXPECT_TRUE(Same(feed.Filters(), feed_.Filters()));
  EXPECT_TRUE(Same(bar.Asked(), feed_.Filters()));
  EXPECT_EQ(feed.Filters().BandPass.Order, 6);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.first().at(0).toBool(), true);

  // Saved while refused (the edges crossed): loading shows why and sets nothing.
  Child<QDoubleSpinBox>(bar_, "bandPassLow")->setValue(800);
  ASSERT_FALSE(Refused().text().isEmpty());
  {
    QSettings settings(path, QSettings::IniFormat);
    bar_.SaveSettings(settings);
  }
  ScopeFeed fresh;
  ScopeFilterBar again(fresh);
  again.LoadSettings(QSettings(path, QSettings::IniFormat));
  EXPECT_THAT(again.Refusal().toStdString(), HasSubstr("must be below high edge"));
  EXPECT_FALSE(fresh.FiltersOn());
  EXPECT_EQ(Child<QDoubleSpinBox>(again, "bandPassLow")->value(), 800);
}

}  // namespace
