// SPDX-License-Identifier: GPL-3.0-or-later
// The Scope's spectrum view and filter bar on a real feed fed frames as the frame loop offers
// them: what the view draws and reads out of a known sine, which controls reach the feed and
// which only redraw, the filter bar's refusals leaving the feed as it was, and both widgets'
// settings through an ini file.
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

#include "Within.h"
#include "ScopeFeed.h"
#include "ScopeFilterBar.h"
#include "ScopeSpectrumView.h"
#include "qcustomplot.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

// 25600 scans/s puts 50, 100, 150 and 1000 Hz on bin centres at every N from 1024 up, so the
// readouts are exact to their digits.
constexpr double kRate = 25600;
// Tests count in frames of this size: four make one 4096-sample segment, three (3072 samples) fall
// short of it.
constexpr int kScansPerFrame = 1024;

// The factor sqrt(2) turns the rms value into the sine's peak amplitude. The phase comes from the
// absolute scan number, so the wave runs on unbroken from one frame to the next.
double Sine(int64_t scan, double hz, double rms) {
  return rms * std::numbers::sqrt2 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(scan) / kRate);
}

// AI0: 1 V rms at 1000 Hz with 2 mV rms of 50 Hz mains; AI1: 100 mV rms at 3000 Hz.
double Signal(int64_t scan, int channel) {
  return channel == 0 ? Sine(scan, 1000, 1.0) + Sine(scan, 50, 0.002) : Sine(scan, 3000, 0.1);
}

// Describes a run of channels 0 to channels - 1. The rate is a parameter because the filter tests
// need a run slow enough to put its Nyquist frequency below the filters' settings.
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
  // Begins the run at once. There is no destructor to end it: the run stays on the feed after this
  // object is gone, so a test that wants it ended calls EndRun itself.
  explicit BoardRun(ScopeFeed& feed, RunShape shape = Board(2, kRate)) : feed_(feed), shape_(std::move(shape)) {
    feed_.BeginRun(shape_);
  }
  // Offers `frames` frames of Signal and waits until the feed has taken them.
  void Offer(int frames) {
    const int ch = shape_.ChannelCount;
    std::vector<double> volts(static_cast<size_t>(kScansPerFrame * ch));
    for (int f = 0; f < frames; ++f) {
      // Samples are interleaved by scan: with two channels, scan 3 of channel 1 lands at index 3 *
      // 2 + 1 = 7. Signal gets the run's own scan number, next_ + s, not the position in the
      // frame.
      for (int s = 0; s < kScansPerFrame; ++s)
        for (int c = 0; c < ch; ++c) volts[static_cast<size_t>(s * ch + c)] = Signal(next_ + s, c);
      TapFrame frame;
      frame.Volts = volts.data();
      frame.Scans = kScansPerFrame;
      frame.FirstScan = next_;
      next_ += kScansPerFrame;
      // The count is read before the offer, so that the wait below cannot miss a frame taken
      // straight away. Waiting on each frame also keeps the next round from refilling volts before
      // this frame has been counted.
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

// Finds a control by its object name, so the names in these tests must match those the widgets
// set. It reports with ADD_FAILURE because the ASSERT macros cannot be used in a function that
// returns a value.
template <typename T>
T* Child(const QWidget& parent, const char* name) {
  T* child = parent.findChild<T*>(QString::fromLatin1(name));
  if (child == nullptr) ADD_FAILURE() << "no " << name;
  return child;
}

// The readout as the user reads it: lines of plain text.
QString Readout(const ScopeSpectrumView& view) {
  // The label holds rich text. Going through a document fragment drops the markup, and the
  // separators and no-break spaces become plain ones, so tests can split on newlines and match
  // ordinary double spaces.
  QString text = QTextDocumentFragment::fromHtml(Child<QLabel>(view, "spectrumReadout")->text()).toPlainText();
  text.replace(QChar::LineSeparator, '\n').replace(QChar::ParagraphSeparator, '\n').replace(QChar::Nbsp, ' ');
  return text;
}

// Takes the drawn values in key order and leaves the frequencies out, so two drawings can be
// compared bin by bin.
std::vector<double> Values(const QCPGraph& graph) {
  std::vector<double> values;
  for (auto it = graph.data()->constBegin(); it != graph.data()->constEnd(); ++it) values.push_back(it->value);
  return values;
}

// Compares field by field, with exact equality for the frequencies too. A field added to the
// settings must be added here, or the tests would not notice it changing.
bool Same(const DisplayFilters::Settings& a, const DisplayFilters::Settings& b) {
  return a.Notch.On == b.Notch.On && a.Notch.MainsHz == b.Notch.MainsHz && a.Notch.Harmonics == b.Notch.Harmonics &&
         a.BandPass.On == b.BandPass.On && a.BandPass.Order == b.BandPass.Order &&
         a.BandPass.LowHz == b.BandPass.LowHz && a.BandPass.HighHz == b.BandPass.HighHz;
}

// Enough frames for a full average at N = 4096, K = 8: 4096 + 7 x 2048 samples.
constexpr int kFullAverage = 18;

// A feed watched by a spectrum view that shows: the feed works spectra out only then.
struct Scope {
  Scope() {
    feed.Watch(true);
    view.resize(900, 400);
    view.show();
  }
  QCustomPlot& Plot() const { return *Child<QCustomPlot>(view, "spectrumPlot"); }

  // The feed is declared before the view that is built on it, so it is constructed first and
  // destroyed last. Swapping the two would hand the view a feed that does not exist yet.
  ScopeFeed feed;
  ScopeSpectrumView view{feed};
};

TEST(ScopeSpectrumView, ReadsThePeakAndMainsOfEachSelectedChannel) {
  Scope scope;
  ScopeSpectrumView& view = scope.view;
  QCustomPlot& plot = scope.Plot();
  // No run has begun here, so the readout can name only the segment length it waits for, without a
  // channel.
  view.Refresh();
  EXPECT_THAT(Readout(view).toStdString(), HasSubstr("waiting for 4096 samples"));
  BoardRun run(scope.feed);
  run.Offer(3);  // less than a segment
  view.Refresh();
  ASSERT_EQ(plot.graphCount(), 1);  // AI0 by default
  EXPECT_EQ(plot.graph(0)->name(), "AI0");
  EXPECT_TRUE(plot.graph(0)->data()->isEmpty());
  EXPECT_THAT(Readout(view).toStdString(), HasSubstr("AI0  waiting for 4096 samples"));

  // Completes the 18 frames of a full average, counting the three already offered.
  run.Offer(kFullAverage - 3);
  view.Refresh();
  EXPECT_EQ(plot.graph(0)->data()->size(), 4096 / 2 + 1);  // DC to Nyquist
  EXPECT_THAT(Readout(view).toStdString(),
              HasSubstr("AI0  peak 1000.0 Hz  1.000 V rms   mains 50 Hz: 2.00 mV, 100 Hz: "));
  // The y axis takes in the peak bin (1 V over sqrt(1.5 bins of 6.25 Hz) = 0.33 V/sqrt(Hz)).
  EXPECT_GT(plot.yAxis->range().upper, 0.33);
  // The lower end must leave room for the mains line: by the same reckoning 2 mV over sqrt(9.375
  // Hz) is about 0.65 mV/sqrt(Hz), below this bound.
  EXPECT_LT(plot.yAxis->range().lower, 1e-3);

  Child<QToolButton>(view, "spectrumChannel1")->click();
  view.Refresh();
  ASSERT_EQ(plot.graphCount(), 2);
  EXPECT_EQ(plot.graph(1)->name(), "AI1");
  EXPECT_NE(plot.graph(0)->pen().color(), plot.graph(1)->pen().color());
  EXPECT_EQ(plot.legend->itemCount(), 2);
  EXPECT_THAT(view.SelectedChannels(), ElementsAre("AI0", "AI1"));
  // One line of readout for each selected channel, in channel order.
  const QStringList lines = Readout(view).split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_THAT(lines[1].toStdString(), HasSubstr("AI1  peak 3000.0 Hz  100.0 mV rms"));

  // There is no Refresh after this click: deselecting a channel must take its graph away at once.
  Child<QToolButton>(view, "spectrumChannel0")->click();
  EXPECT_EQ(plot.graphCount(), 1);
  EXPECT_THAT(view.SelectedChannels(), ElementsAre("AI1"));
}

// The buttons follow the run's channels; a run none of whose channels was chosen (the
// simulation after a board's run) shows its first, and the board's choice comes back with it.
TEST(ScopeSpectrumView, ChannelButtonsFollowTheRunAndKeepTheChoiceByName) {
  Scope scope;
  ScopeSpectrumView& view = scope.view;
  {
    // A run in which the user swaps the default AI0 for AI1. Channel 1 goes on before channel 0
    // goes off, so some channel is selected throughout.
    BoardRun run(scope.feed);
    run.Offer(1);
    view.Refresh();
    Child<QToolButton>(view, "spectrumChannel1")->click();
    Child<QToolButton>(view, "spectrumChannel0")->click();
    EXPECT_THAT(view.SelectedChannels(), ElementsAre("AI1"));
    scope.feed.EndRun();
  }
  // Read after the board's run has ended, so the difference counts the simulated frames alone.
  // Asking for exactly three more also shows that none was skipped.
  const uint64_t taken = scope.feed.Taken();
  for (int i = 0; i < 3; ++i) scope.feed.OfferSimulated();
  ASSERT_TRUE(Within([&] { return scope.feed.Taken() == taken + 3; }));
  view.Refresh();
  EXPECT_EQ(Child<QToolButton>(view, "spectrumChannel2")->text(), "Sim 3");
  // Calls findChild directly, since Child would report the missing button as a failure. The fourth
  // button must be gone or never made: the simulation has three channels.
  EXPECT_EQ(view.findChild<QToolButton*>("spectrumChannel3"), nullptr);
  // AI1 is not among the simulation's names, so the view falls back to the first channel.
  EXPECT_THAT(view.SelectedChannels(), ElementsAre("Sim 1"));
  ASSERT_EQ(scope.Plot().graphCount(), 1);
  EXPECT_FALSE(scope.Plot().graph(0)->data()->isEmpty());
  EXPECT_THAT(Readout(view).toStdString(), HasSubstr("Sim 1  peak "));

  // A new board run whose scans start at 0 again. Nothing is clicked from here on, so AI1 can be
  // selected only because the view remembered the name through the simulation.
  BoardRun again(scope.feed);
  again.Offer(1);
  view.Refresh();
  EXPECT_THAT(view.SelectedChannels(), ElementsAre("AI1"));
  EXPECT_TRUE(Child<QToolButton>(view, "spectrumChannel1")->isChecked());
  EXPECT_FALSE(Child<QToolButton>(view, "spectrumChannel0")->isChecked());
}

// Unit, frequency axis and mains change the drawing of the spectrum the feed already has.
TEST(ScopeSpectrumView, DrawingControlsRedrawTheSameSpectrum) {
  Scope scope;
  ScopeSpectrumView& view = scope.view;
  QCustomPlot& plot = scope.Plot();
  BoardRun run(scope.feed);
  run.Offer(kFullAverage);
  view.Refresh();
  // The reference for the rest of the test: volts on a linear frequency axis, DC bin included. No
  // frame is offered and Refresh is not called after this, so each later change comes from the
  // control alone.
  const std::vector<double> volts = Values(*plot.graph(0));
  ASSERT_EQ(volts.size(), 2049u);

  Child<QComboBox>(view, "spectrumUnit")->setCurrentIndex(1);  // dBV
  const std::vector<double> db = Values(*plot.graph(0));
  ASSERT_EQ(db.size(), volts.size());
  // The comparison is exact, so the view must draw just what toDbV gives for the same float and
  // not a value worked out some other way.
  for (size_t i = 0; i < db.size(); ++i)
    ASSERT_EQ(db[i], Spectrum::toDbV(static_cast<float>(volts[i]))) << "bin " << i;
  EXPECT_EQ(plot.yAxis->label(), QStringLiteral("ASD (dBV/\u221aHz)"));
  EXPECT_EQ(plot.yAxis->scaleType(), QCPAxis::stLinear);
  // The same peak bound as in volts, turned into decibels: 20 log10(0.33) is about -9.6 dBV.
  EXPECT_GT(plot.yAxis->range().upper, 20 * std::log10(0.33));

  Child<QComboBox>(view, "spectrumAxis")->setCurrentIndex(1);  // log: no DC bin
  EXPECT_EQ(plot.xAxis->scaleType(), QCPAxis::stLogarithmic);
  // A logarithmic axis has no place for 0 Hz, so one of the 2049 bins goes and the first left is
  // at 25600 / 4096 = 6.25 Hz.
  EXPECT_EQ(plot.graph(0)->data()->size(), 2048);
  EXPECT_EQ(plot.graph(0)->data()->constBegin()->key, kRate / 4096);
  EXPECT_EQ(plot.xAxis->range().lower, kRate / 4096);

  // Back to volts while the frequency axis stays logarithmic: the values must be the first ones
  // less the DC bin, which shows that the trip through dBV lost nothing.
  Child<QComboBox>(view, "spectrumUnit")->setCurrentIndex(0);
  EXPECT_EQ(plot.yAxis->label(), QStringLiteral("ASD (V/\u221aHz)"));
  EXPECT_EQ(plot.yAxis->scaleType(), QCPAxis::stLogarithmic);
  EXPECT_EQ(Values(*plot.graph(0)), std::vector<double>(volts.begin() + 1, volts.end()));

  Child<QComboBox>(view, "spectrumMains")->setCurrentIndex(1);
  // The fundamental counts as the first harmonic: 2 gives 60 and 120 Hz, and 180 Hz must not be
  // listed.
  Child<QSpinBox>(view, "spectrumHarmonics")->setValue(2);
  const std::string text = Readout(view).toStdString();
  EXPECT_THAT(text, HasSubstr("mains 60 Hz: "));
  EXPECT_THAT(text, HasSubstr("120 Hz: "));
  EXPECT_THAT(text, Not(HasSubstr("180 Hz")));
}

// Settings of the average reach the feed; until the feed has a spectrum made with them the
// view shows none rather than the old one.
TEST(ScopeSpectrumView, AveragingControlsReachTheFeed) {
  // One control change and the settings the feed should then use. Fields that a case does not
  // touch hold the defaults: 4096 samples, counted averaging, 8 segments, alpha 0.25.
  struct Case {
    const char* name;
    std::function<void(ScopeSpectrumView&)> change;
    size_t size;
    Spectrum::Averaging averaging;
    size_t count;
    double alpha;
  };
  const Case cases[] = {
      {"N", [](ScopeSpectrumView& v) { Child<QComboBox>(v, "spectrumN")->setCurrentText("8192"); }, 8192,
       Spectrum::Averaging::Count, 8, 0.25},
      {"K", [](ScopeSpectrumView& v) { Child<QSpinBox>(v, "spectrumCount")->setValue(3); }, 4096,
       Spectrum::Averaging::Count, 3, 0.25},
      {"alpha",
       [](ScopeSpectrumView& v) {
         // The averaging mode is switched to exponential first, then alpha is set: two changes,
         // both of which must have reached the feed by the check below.
         Child<QComboBox>(v, "spectrumAveraging")->setCurrentIndex(1);
         Child<QDoubleSpinBox>(v, "spectrumAlpha")->setValue(0.5);
       },
       4096, Spectrum::Averaging::Exponential, 8, 0.5},
  };
  // Each case gets a feed and view of its own, so one case's settings cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scope scope;
    ScopeSpectrumView& view = scope.view;
    QCustomPlot& plot = scope.Plot();
    BoardRun run(scope.feed);
    run.Offer(kFullAverage);
    view.Refresh();
    ASSERT_FALSE(plot.graph(0)->data()->isEmpty());
    c.change(view);
    // Checked before any further frame: the old spectrum has to go as soon as the setting changes,
    // and the readout names the new segment length.
    EXPECT_TRUE(plot.graph(0)->data()->isEmpty());
    EXPECT_THAT(Readout(view).toStdString(), HasSubstr("waiting for " + std::to_string(c.size) + " samples"));
    EXPECT_TRUE(Child<QLabel>(view, "spectrumRefused")->isHidden());

    // One segment of the new length and a frame more: 9 frames for 8192 samples, 5 for 4096.
    run.Offer(static_cast<int>(c.size) / kScansPerFrame + 1);
    ScopeFeed::SpectrumView spectrum;
    ASSERT_TRUE(scope.feed.SpectrumOf(0, 50, 3, spectrum));
    EXPECT_EQ(spectrum.settings.size, c.size);
    EXPECT_EQ(spectrum.settings.averaging, c.averaging);
    // Only the parameter of the mode in use is compared, count for counted averaging or alpha for
    // exponential.
    if (c.averaging == Spectrum::Averaging::Count)
      EXPECT_EQ(spectrum.settings.count, c.count);
    else
      EXPECT_EQ(spectrum.settings.alpha, c.alpha);
    view.Refresh();
    EXPECT_EQ(plot.graph(0)->data()->size(), static_cast<int>(c.size / 2 + 1));
    EXPECT_THAT(Readout(view).toStdString(), HasSubstr("peak 1000.0 Hz  1.000 V rms"));
  }
}

// A readout in the unit that keeps its number at 1 or more, rounding included.
TEST(ScopeSpectrumView, ReadoutsChooseTheirUnitAfterRounding) {
  struct Case {
    double rms;
    const char* text;
  };
  // The first and third values are the edge cases. 0.99996 V would read 999.96 mV, which rounds to
  // 1000.0 mV, so it must move up to 1.000 V; 0.00099996 V does the same between microvolts and
  // millivolts.
  const Case cases[] = {{0.99996, "1.000 V rms"}, {0.0123456, "12.35 mV rms"}, {0.00099996, "1.000 mV rms"},
                        {4.8e-4, "480.0 \u00b5V rms"}, {2.5, "2.500 V rms"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Scope scope;
    // The frames are built by hand here because BoardRun plays the fixed Signal, and this test
    // needs a level of its own for each case.
    scope.feed.BeginRun(Board(1, kRate));
    std::vector<double> volts(kScansPerFrame);
    for (int f = 0; f < 4; ++f) {  // one segment of 4096
      for (int s = 0; s < kScansPerFrame; ++s)
        volts[static_cast<size_t>(s)] = Sine(f * kScansPerFrame + s, 1000, c.rms);
      TapFrame frame;
      frame.Volts = volts.data();
      frame.Scans = kScansPerFrame;
      frame.FirstScan = f * kScansPerFrame;
      scope.feed.Offer(frame);
    }
    // The four frames went in without a wait between them, so the exact count also shows that none
    // was skipped.
    ASSERT_TRUE(Within([&] { return scope.feed.Taken() == 4; }));
    scope.view.Refresh();
    EXPECT_THAT(Readout(scope.view).toStdString(), HasSubstr(c.text));
  }
}

TEST(ScopeSpectrumViewSettings, RoundTripThroughAnIniFileAndReachTheFeed) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("kestrix.ini");
  {
    ScopeFeed feed;
    feed.Watch(true);
    ScopeSpectrumView view(feed);
    BoardRun run(feed);
    run.Offer(1);
    view.Refresh();  // the run's channel buttons
    // AI1 is chosen and AI0 dropped, so a load that ignored the saved channels would show up as
    // the default AI0.
    Child<QToolButton>(view, "spectrumChannel1")->click();
    Child<QToolButton>(view, "spectrumChannel0")->click();
    Child<QComboBox>(view, "spectrumN")->setCurrentText("16384");
    Child<QComboBox>(view, "spectrumUnit")->setCurrentIndex(1);
    Child<QComboBox>(view, "spectrumAxis")->setCurrentIndex(1);
    Child<QComboBox>(view, "spectrumAveraging")->setCurrentIndex(1);
    Child<QDoubleSpinBox>(view, "spectrumAlpha")->setValue(0.4);
    // Set while exponential averaging hides this control. The value must still be saved, for when
    // the user goes back to counted averaging.
    Child<QSpinBox>(view, "spectrumCount")->setValue(20);
    Child<QComboBox>(view, "spectrumMains")->setCurrentIndex(1);
    Child<QSpinBox>(view, "spectrumHarmonics")->setValue(5);
    // The QSettings object writes its changes out when it is destroyed at the end of this block,
    // before the second view reads the file.
    QSettings settings(path, QSettings::IniFormat);
    view.SaveSettings(settings);
  }
  ScopeFeed feed;
  feed.Watch(true);
  ScopeSpectrumView view(feed);
  view.show();
  // Loaded before any run has begun, so there are no channel buttons yet. The view has to hold the
  // saved channel names until a run brings them.
  view.LoadSettings(QSettings(path, QSettings::IniFormat));
  EXPECT_EQ(Child<QComboBox>(view, "spectrumN")->currentText(), "16384");
  EXPECT_EQ(Child<QComboBox>(view, "spectrumUnit")->currentIndex(), 1);
  EXPECT_EQ(Child<QComboBox>(view, "spectrumAxis")->currentIndex(), 1);
  EXPECT_EQ(Child<QComboBox>(view, "spectrumAveraging")->currentIndex(), 1);
  EXPECT_EQ(Child<QDoubleSpinBox>(view, "spectrumAlpha")->value(), 0.4);
  // Loading the averaging mode must also swap the controls as a click would: alpha showing, the
  // count hidden but with its value kept.
  EXPECT_FALSE(Child<QDoubleSpinBox>(view, "spectrumAlpha")->isHidden());
  EXPECT_TRUE(Child<QSpinBox>(view, "spectrumCount")->isHidden());
  EXPECT_EQ(Child<QSpinBox>(view, "spectrumCount")->value(), 20);
  EXPECT_EQ(Child<QComboBox>(view, "spectrumMains")->currentText(), "60 Hz");
  EXPECT_EQ(Child<QSpinBox>(view, "spectrumHarmonics")->value(), 5);
  // The feed averages as loaded, and the channels chosen are the ones drawn.
  BoardRun run(feed);
  // 16 frames are 16384 samples, exactly one segment at the loaded length.
  run.Offer(16);
  ScopeFeed::SpectrumView spectrum;
  ASSERT_TRUE(feed.SpectrumOf(1, 60, 5, spectrum));
  EXPECT_EQ(spectrum.settings.size, 16384u);
  EXPECT_EQ(spectrum.settings.averaging, Spectrum::Averaging::Exponential);
  EXPECT_EQ(spectrum.settings.alpha, 0.4);
  view.Refresh();
  EXPECT_THAT(view.SelectedChannels(), ElementsAre("AI1"));
  EXPECT_THAT(Readout(view).toStdString(), HasSubstr("AI1  peak 3000.0 Hz"));
}

// A hand-edited or older file: each value the view cannot take falls back to its default.
TEST(ScopeSpectrumViewSettings, ValuesOutOfRangeLoadTheirDefaults) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("kestrix.ini");
  {
    QSettings settings(path, QSettings::IniFormat);
    // One bad value for each key, some of the wrong kind and some out of range. The block closes
    // before the load so that the file is written.
    const std::pair<const char*, QVariant> bad[] = {
        {"size", 3000},       {"unit", "furlongs"}, {"frequencyAxis", "spiral"}, {"averaging", "median"},
        {"count", 0},         {"alpha", 7.5},       {"mainsHz", 55},             {"harmonics", 99}};
    for (const auto& [key, value] : bad) settings.setValue(QStringLiteral("scope/spectrum/") + key, value);
  }
  ScopeFeed feed;
  ScopeSpectrumView view(feed);
  // Both controls are moved off their defaults first. Otherwise a load that merely skipped bad
  // values would pass too; here 1024 must become 4096 and 7 must become 3.
  Child<QComboBox>(view, "spectrumN")->setCurrentText("1024");
  Child<QSpinBox>(view, "spectrumHarmonics")->setValue(7);
  view.LoadSettings(QSettings(path, QSettings::IniFormat));
  EXPECT_EQ(Child<QComboBox>(view, "spectrumN")->currentText(), "4096");
  EXPECT_EQ(Child<QComboBox>(view, "spectrumUnit")->currentIndex(), 0);
  EXPECT_EQ(Child<QComboBox>(view, "spectrumAxis")->currentIndex(), 0);
  EXPECT_EQ(Child<QComboBox>(view, "spectrumAveraging")->currentIndex(), 0);
  EXPECT_EQ(Child<QSpinBox>(view, "spectrumCount")->value(), 8);
  EXPECT_EQ(Child<QDoubleSpinBox>(view, "spectrumAlpha")->value(), 0.25);
  EXPECT_EQ(Child<QComboBox>(view, "spectrumMains")->currentText(), "50 Hz");
  EXPECT_EQ(Child<QSpinBox>(view, "spectrumHarmonics")->value(), 3);
  EXPECT_EQ(view.AskedSettings().size, 4096u);
}

// ---- the filter bar ----

class FilterBarTest : public ::testing::Test {
 protected:
  // Declaration order matters: the bar is built on the feed and the spy listens to the bar, so
  // each must come after what it uses.
  ScopeFeed feed_;
  ScopeFilterBar bar_{feed_};
  QSignalSpy changed_{&bar_, &ScopeFilterBar::FiltersChanged};
  QLabel& Refused() { return *Child<QLabel>(bar_, "filtersRefused"); }
};

TEST_F(FilterBarTest, EachChangeSetsTheFeedAtOnceAndSaysWhetherAFilterIsOn) {
  Child<QCheckBox>(bar_, "notchOn")->setChecked(true);
  EXPECT_TRUE(feed_.Filters().Notch.On);
  ASSERT_EQ(changed_.count(), 1);
  // takeFirst removes the signal from the spy, so the count below starts from zero again.
  EXPECT_EQ(changed_.takeFirst().at(0).toBool(), true);

  Child<QComboBox>(bar_, "notchMains")->setCurrentIndex(1);
  Child<QSpinBox>(bar_, "notchHarmonics")->setValue(5);
  Child<QCheckBox>(bar_, "bandPassOn")->setChecked(true);
  Child<QComboBox>(bar_, "bandPassOrder")->setCurrentIndex(3);
  // The edges are set one at a time, so each step must itself be acceptable to the feed: low stays
  // below high throughout.
  Child<QDoubleSpinBox>(bar_, "bandPassLow")->setValue(20);
  Child<QDoubleSpinBox>(bar_, "bandPassHigh")->setValue(2000);
  DisplayFilters::Settings expected;
  expected.Notch = {true, 60.0, 5};
  expected.BandPass = {true, 8, 20.0, 2000.0};
  EXPECT_TRUE(Same(feed_.Filters(), expected));
  // One signal for each of the six changes since the first was taken out; a refused or merged
  // change would make it fewer.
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
  // A change the feed must refuse, a piece of the message expected, and a second change to the
  // same control that brings it back within limits.
  struct Case {
    const char* name;
    double rate;  // of the run; 0: none yet (the board's 34375 scans/s)
    std::function<void(ScopeFilterBar&)> change;
    const char* why;
    std::function<void(ScopeFilterBar&)> fix;
  };
  // Without a run, Nyquist is 34375 / 2 = 17187.5 Hz: 20000 is refused and 15000 taken. At 2048
  // scans/s it is 1024 Hz: 1500 is refused and 900 taken, and for the 50 Hz notch harmonic 30
  // (1500 Hz) is refused while harmonic 20 (1000 Hz) is taken.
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
      // The run object goes at the end of this block, but the run itself is not ended, so the feed
      // still has its rate when the bar is used.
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
    // Drops the signals from switching the two filters on, so that the counts below belong to the
    // change and its fix.
    changed.clear();

    c.change(bar);
    const QLabel& refused = *Child<QLabel>(bar, "filtersRefused");
    EXPECT_THAT(refused.text().toStdString(), HasSubstr(c.why));
    EXPECT_EQ(bar.Refusal(), refused.text());
    EXPECT_TRUE(Same(feed.Filters(), before));
    // A refused change is silent: the filters in use did not change, so listeners have nothing to
    // hear.
    EXPECT_EQ(changed.count(), 0);

    c.fix(bar);
    EXPECT_TRUE(refused.text().isEmpty());
    // Once the fix is taken, what the controls ask for and what the feed uses agree again.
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
  // The whole load arrives as one change, not as one signal for each control it sets.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.first().at(0).toBool(), true);

  // Saved while refused (the edges crossed): loading shows why and sets nothing.
  Child<QDoubleSpinBox>(bar_, "bandPassLow")->setValue(800);
  // Low is now 800 Hz against a high edge of 500.25 Hz.
  ASSERT_FALSE(Refused().text().isEmpty());
  {
    QSettings settings(path, QSettings::IniFormat);
    // What is saved is what the controls show, not the filters the feed kept: the refused 800 Hz
    // has to come back below.
    bar_.SaveSettings(settings);
  }
  ScopeFeed fresh;
  ScopeFilterBar again(fresh);
  again.LoadSettings(QSettings(path, QSettings::IniFormat));
  EXPECT_THAT(again.Refusal().toStdString(), HasSubstr("must be below high edge"));
  // The saved notch was on and acceptable by itself, yet it stays off too: the settings are taken
  // or refused as a whole.
  EXPECT_FALSE(fresh.FiltersOn());
  EXPECT_EQ(Child<QDoubleSpinBox>(again, "bandPassLow")->value(), 800);
}

}  // namespace
