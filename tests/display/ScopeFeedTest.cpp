// SPDX-License-Identifier: GPL-3.0-or-later
// The Scope's feed between the frame loop and the window: frames reach the history at their
// scan (a replay's at its place in the file), events with them, a busy feed skips and counts
// instead of holding the producer up, display filters change what is shown and only that, and
// the spectrum reads a sine's amplitude.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "Within.h"
#include "ScopeFeed.h"

using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

RunShape Board(int channels = 8, double rate = 34375) {
  RunShape shape;
  shape.ChannelCount = channels;
  for (int c = 0; c < channels; ++c) shape.ChannelList.push_back(static_cast<uint32_t>(c));
  shape.ScanRate = rate;
  shape.ScansPerFrame = 1024;
  return shape;
}

// Offers `count` frames of `shape` whose sample at scan s, channel c is signal(s, c).
template <typename Signal>
void Offer(ScopeFeed& feed, const RunShape& shape, int64_t firstScan, int count, Signal signal,
           std::vector<FrameEvent> events = {}, int64_t sourceFirstScan = -1) {
  const int ch = shape.ChannelCount;
  std::vector<double> volts(static_cast<size_t>(shape.ScansPerFrame * ch));
  for (int f = 0; f < count; ++f) {
    const int64_t first = firstScan + int64_t{f} * shape.ScansPerFrame;
    for (int s = 0; s < shape.ScansPerFrame; ++s)
      for (int c = 0; c < ch; ++c) volts[static_cast<size_t>(s * ch + c)] = signal(first + s, c);
    TapFrame frame;
    frame.Volts = volts.data();
    frame.Scans = shape.ScansPerFrame;
    frame.FirstScan = first;
    frame.SourceFirstScan = sourceFirstScan < 0 ? -1 : sourceFirstScan + int64_t{f} * shape.ScansPerFrame;
    if (f == 0) frame.Events = events;
    feed.Offer(frame);
  }
}

ColumnRange At(const ScopeFeed& feed, int channel, int64_t scan) {
  ColumnRange one;
  EXPECT_TRUE(feed.Columns(channel, ColumnLayout{scan, 1, 1, true}, std::span(&one, 1)));
  return one;
}

TEST(ScopeFeed, FramesReachTheHistoryAtTheirScanWithTheirEventsAndNames) {
  ScopeFeed feed;
  feed.Watch(true);
  RunShape shape = Board(3);
  shape.ChannelList = {0, 3, 7};
  feed.BeginRun(shape);
  FrameEvent mark;
  mark.Scan = 2048 + 100;
  mark.Source = EventSource::Mark;
  mark.Kind = EventKind::Mark;
  mark.Label = "stim";
  Offer(feed, shape, 2048, 4, [](int64_t s, int c) { return c + s * 1e-6; }, {mark});
  ASSERT_TRUE(Within([&] { return feed.Taken() == 4; }));
  const ScopeFeed::View view = feed.Look();
  EXPECT_THAT(view.names, ElementsAre("AI0", "AI3", "AI7"));
  EXPECT_TRUE(view.running);
  EXPECT_EQ(view.scanRate, 34375);
  EXPECT_EQ(view.oldestScan, 2048);  // the Scope joined the run there
  EXPECT_EQ(view.endScan, 2048 + 4 * 1024);
  EXPECT_EQ(view.frames, 4u);
  EXPECT_EQ(view.skipped, 0u);
  EXPECT_FLOAT_EQ(At(feed, 1, 3000).max, static_cast<float>(1 + 3000e-6));
  EXPECT_THAT(feed.ValuesAt(3000), ElementsAre(0.003F, 1.003F, 2.003F));
  EXPECT_TRUE(feed.ValuesAt(100).empty());
  const std::vector<FrameEvent> events = feed.Events(0, view.endScan);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Label, "stim");
  EXPECT_TRUE(feed.Events(2048 + 101, view.endScan).empty());
  feed.EndRun();
  EXPECT_FALSE(feed.Look().running);
  // Closing the Scope lets the history go.
  feed.Watch(false);
  ASSERT_TRUE(Within([&] { return feed.Look().endScan == 0; }));
}

// A replay's frames sit at their place in the file: a seek forwards leaves a gap, a seek
// backwards starts the history over and forgets the events past it.
TEST(ScopeFeed, AReplaysFramesKeepTheirPlaceInTheFile) {
  ScopeFeed feed;
  feed.Watch(true);
  const RunShape shape = Board(1, 1000);
  feed.BeginRun(shape);
  FrameEvent late;
  late.Scan = 2048 + 10;  // run scans: the shift to file scans applies
  late.Kind = EventKind::Rising;
  auto one = [](int64_t, int) { return 1.0; };
  Offer(feed, shape, 0, 2, one, {}, 10 * 1024);
  Offer(feed, shape, 2048, 1, one, {late}, 20 * 1024);  // after a seek forwards
  ASSERT_TRUE(Within([&] { return feed.Taken() == 3; }));
  EXPECT_EQ(feed.Look().endScan, 21 * 1024);
  EXPECT_TRUE(At(feed, 0, 15 * 1024).Empty());
  EXPECT_THAT(feed.Events(0, 21 * 1024), testing::SizeIs(1));
  EXPECT_EQ(feed.Events(0, 21 * 1024)[0].Scan, 20 * 1024 + 10);
  const uint64_t restarts = feed.Look().restarts;  // a seek forwards kept the history
  Offer(feed, shape, 3072, 1, one, {}, 5 * 1024);  // a seek backwards
  ASSERT_TRUE(Within([&] { return feed.Taken() == 4; }));
  EXPECT_EQ(feed.Look().restarts, restarts + 1);  // what was drawn from it is gone
  EXPECT_EQ(feed.Look().oldestScan, 5 * 1024);
  EXPECT_EQ(feed.Look().endScan, 6 * 1024);
  EXPECT_TRUE(feed.Events(0, 30 * 1024).empty());
}

// Beyond kMaxEvents the oldest events go while their scans are still kept: the view says from
// which scan on the events are whole (a window moving what it drew must draw them anew).
TEST(ScopeFeed, EventsLetGoForTheNewestSayFromWhereTheyAreWhole) {
  ScopeFeed feed;
  feed.Watch(true);
  const RunShape shape = Board(1, 34375);
  feed.BeginRun(shape);
  auto zero = [](int64_t, int) { return 0.0; };
  const int frames = static_cast<int>(ScopeFeed::kMaxEvents / kMaxLimitEvents) + 4;
  for (int f = 0; f < frames; ++f) {
    std::vector<FrameEvent> events(kMaxLimitEvents);
    for (int i = 0; i < kMaxLimitEvents; ++i) events[static_cast<size_t>(i)].Scan = int64_t{f} * 1024 + 4 * i;
    Offer(feed, shape, int64_t{f} * 1024, 1, zero, events);
    ASSERT_TRUE(Within([&] { return feed.Taken() == static_cast<uint64_t>(f + 1); }));
    if (f == 0) EXPECT_EQ(feed.Look().eventsFrom, 0);
  }
  const ScopeFeed::View view = feed.Look();
  const std::vector<FrameEvent> kept = feed.Events(0, view.endScan);
  ASSERT_EQ(kept.size(), ScopeFeed::kMaxEvents);
  EXPECT_EQ(view.eventsFrom, kept.front().Scan - 3);  // the one before it went
  EXPECT_GT(view.eventsFrom, view.oldestScan);
  // A new history starts whole again.
  feed.BeginRun(shape);
  Offer(feed, shape, 0, 1, zero);
  ASSERT_TRUE(Within([&] { return feed.Taken() == static_cast<uint64_t>(frames + 1); }));
  EXPECT_EQ(feed.Look().eventsFrom, 0);
}

// While the feed's thread cannot go on (the window holds the history), the producer is never
// held up: the slots fill and every frame past them is skipped and counted; the history then
// shows the skipped frames as a gap.
TEST(ScopeFeed, ABusyFeedSkipsFramesAndCountsThemWithoutHoldingUpTheProducer) {
  ScopeFeed feed;
  feed.Watch(true);
  const RunShape shape = Board(2);
  feed.BeginRun(shape);
  const int extra = 9;
  {
    auto hold = feed.Hold();
    Offer(feed, shape, 0, ScopeFeed::kSlots + extra, [](int64_t, int) { return 0.5; });
  }
  ASSERT_TRUE(Within([&] { return feed.Taken() == ScopeFeed::kSlots; }));
  const ScopeFeed::View view = feed.Look();
  EXPECT_EQ(view.skipped, static_cast<uint64_t>(extra));
  EXPECT_EQ(view.frames, static_cast<uint64_t>(ScopeFeed::kSlots));
  // A new run counts its own.
  feed.BeginRun(shape);
  Offer(feed, shape, 0, 1, [](int64_t, int) { return 0.5; });
  ASSERT_TRUE(Within([&] { return feed.Look().frames == 1; }));
  EXPECT_EQ(feed.Look().skipped, 0u);
}

// Frames still queued when the next run begins are shown with their own run's channels and
// rate: a file of 2 channels at 1000 scans/s, then one of 1 channel at 500 whose first frame
// has not come yet. The hold keeps the thread on the frame before them until the next run
// has begun.
TEST(ScopeFeed, FramesQueuedWhenTheNextRunBeginsShowWithTheirOwnRunsShape) {
  ScopeFeed feed;
  feed.Watch(true);
  const RunShape before = Board(8), first = Board(2, 1000), next = Board(1, 500);
  feed.BeginRun(before);
  {
    auto hold = feed.Hold();
    Offer(feed, before, 0, 1, [](int64_t, int) { return 0.0; });
    feed.BeginRun(first);
    Offer(feed, first, 0, 2, [](int64_t, int c) { return c + 1.0; });
    feed.BeginRun(next);
  }
  ASSERT_TRUE(Within([&] { return feed.Taken() == 3; }));
  const ScopeFeed::View view = feed.Look();
  EXPECT_THAT(view.names, ElementsAre("AI0", "AI1"));
  EXPECT_EQ(view.scanRate, 1000);
  EXPECT_EQ(view.frames, 2u);
  EXPECT_EQ(view.endScan, 2048);
  EXPECT_THAT(feed.ValuesAt(5), ElementsAre(1.0F, 2.0F));
}

// 50 Hz mains on a 10 Hz signal: with the notch on, the shown signal loses the 50 Hz (the
// shown peak-to-peak falls to the 10 Hz sine's), and the spectrum reads the 10 Hz sine's
// amplitude. Settings the filters cannot meet are refused and change nothing.
TEST(ScopeFeed, FiltersChangeWhatIsShownAndTheSpectrumReadsWhatIsShown) {
  ScopeFeed feed;
  feed.Watch(true);
  const RunShape shape = Board(1, 1024);
  DisplayFilters::Settings filters;
  filters.Notch.On = true;
  filters.Notch.MainsHz = 50;
  std::string why;
  ASSERT_TRUE(feed.SetFilters(filters, why)) << why;
  DisplayFilters::Settings bad;
  bad.BandPass.On = true;
  bad.BandPass.LowHz = 100;
  bad.BandPass.HighHz = 50;
  EXPECT_FALSE(feed.SetFilters(bad, why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(feed.Filters().Notch.On);
  Spectrum::Settings spectrum;
  spectrum.size = 1024;
  spectrum.count = 4;
  ASSERT_TRUE(feed.SetSpectrum(spectrum, why)) << why;
  feed.SpectrumOn(true);
  feed.BeginRun(shape);
  const double amp = std::sqrt(2.0);  // 1 V rms
  Offer(feed, shape, 0, 12, [&](int64_t s, int) {
    const double t = static_cast<double>(s) / 1024.0;
    return amp * std::sin(2 * std::numbers::pi * 10 * t) + 3 * std::sin(2 * std::numbers::pi * 50 * t);
  });
  ASSERT_TRUE(Within([&] { return feed.Taken() == 12; }));
  EXPECT_TRUE(feed.Look().filtersOn);
  ColumnRange last;
  ASSERT_TRUE(feed.Columns(0, ColumnLayout{11 * 1024, 1024, 1, false}, std::span(&last, 1)));
  EXPECT_NEAR(last.max, amp, 0.05);
  EXPECT_NEAR(last.min, -amp, 0.05);
  ScopeFeed::SpectrumView view;
  ASSERT_TRUE(feed.SpectrumOf(0, 50, 3, view));
  ASSERT_TRUE(view.peak.has_value());
  EXPECT_NEAR(view.peak->frequency, 10, 0.5);
  EXPECT_NEAR(view.peak->amplitude, 1.0, 0.02);
  ASSERT_FALSE(view.mains.empty());
  EXPECT_LT(view.mains[0].amplitude, 0.05);
}

// The simulation shows as three channels of its own, the main window's traces.
TEST(ScopeFeed, TheSimulationShowsItsThreeTraces) {
  ScopeFeed feed;
  feed.OfferSimulated();  // not watching: nothing
  feed.Watch(true);
  for (int i = 0; i < 3; ++i) feed.OfferSimulated();
  ASSERT_TRUE(Within([&] { return feed.Taken() == 3; }));
  const ScopeFeed::View view = feed.Look();
  EXPECT_TRUE(view.simulation);
  EXPECT_THAT(view.names, ElementsAre("Sim 1", "Sim 2", "Sim 3"));
  EXPECT_EQ(view.endScan, 3 * ScopeFeed::kSimulationBlock);
  ColumnRange all;
  ASSERT_TRUE(feed.Columns(2, ColumnLayout{0, view.endScan, 1, false}, std::span(&all, 1)));
  EXPECT_GE(all.min, -6.0F);
  EXPECT_LE(all.max, 7.0F);
  EXPECT_GT(all.max - all.min, 11.0F);
  // A board's run takes over.
  feed.BeginRun(Board());
  Offer(feed, Board(), 0, 1, [](int64_t, int) { return 0.0; });
  ASSERT_TRUE(Within([&] { return feed.Look().names.size() == 8; }));
  EXPECT_FALSE(feed.Look().simulation);
}

// Filters set for one rate that a later run's rate cannot take (a band-pass edge past its
// Nyquist) leave that run unfiltered and say why, rather than filter it with a design for
// another rate.
TEST(ScopeFeed, FiltersARunsRateCannotTakeLeaveItUnfilteredAndSayWhy) {
  ScopeFeed feed;
  feed.Watch(true);
  DisplayFilters::Settings filters;
  filters.BandPass.On = true;
  filters.BandPass.LowHz = 100;
  filters.BandPass.HighHz = 5000;
  std::string why;
  ASSERT_TRUE(feed.SetFilters(filters, why)) << why;  // fine at the board's rate
  const RunShape slow = Board(1, 1000);
  feed.BeginRun(slow);
  Offer(feed, slow, 0, 1, [](int64_t, int) { return 1.0; });
  ASSERT_TRUE(Within([&] { return feed.Taken() == 1; }));
  const ScopeFeed::View view = feed.Look();
  EXPECT_FALSE(view.filtersOn);
  EXPECT_FALSE(view.filterProblem.empty());
  EXPECT_FLOAT_EQ(At(feed, 0, 500).max, 1.0F);  // as given
  const RunShape board = Board(1);
  feed.BeginRun(board);
  Offer(feed, board, 0, 1, [](int64_t, int) { return 1.0; });
  ASSERT_TRUE(Within([&] { return feed.Taken() == 2; }));
  EXPECT_TRUE(feed.Look().filtersOn);
  EXPECT_TRUE(feed.Look().filterProblem.empty());
}

// A run the history cannot hold (a file of 192000 scans/s) is not shown, and the feed says why;
// the next run that fits is shown again.
TEST(ScopeFeed, ARunTooFastToKeepIsNotShownAndSaysWhy) {
  ScopeFeed feed;
  feed.Watch(true);
  const RunShape fast = Board(2, 192000);
  feed.BeginRun(fast);
  Offer(feed, fast, 0, 1, [](int64_t, int) { return 1.0; });
  ASSERT_TRUE(Within([&] { return feed.Taken() == 1; }));
  EXPECT_EQ(feed.Look().problem, "the Scope shows at most 100000 scans/s; this run has 192000");
  EXPECT_EQ(feed.Look().endScan, 0);
  feed.BeginRun(Board());
  Offer(feed, Board(), 0, 1, [](int64_t, int) { return 1.0; });
  ASSERT_TRUE(Within([&] { return feed.Taken() == 2; }));
  EXPECT_EQ(feed.Look().problem, "");
  EXPECT_EQ(feed.Look().endScan, 1024);
}

}  // namespace
