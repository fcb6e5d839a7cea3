// SPDX-License-Identifier: GPL-3.0-or-later
// The Scope's history: what the per-column min/max shows against the samples fed, at every
// span and at the board's and a replayed file's rates, what the ring keeps, and the time axis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ScopeHistory.h"

namespace {

using Signal = std::function<double(int64_t scan, int channel)>;

// Feeds scans [from, to) of `signal` in frames of `frameScans` (the last one shorter), as the
// run's interleaved VoltsBuffer.
void Feed(ScopeHistory& history, int64_t from, int64_t to, const Signal& signal,
          int64_t frameScans = 1024) {
  const int channels = history.Channels();
  std::vector<double> frame;
  for (int64_t first = from; first < to; first += frameScans) {
    const int64_t scans = std::min(frameScans, to - first);
    frame.resize(static_cast<std::size_t>(scans * channels));
    for (int64_t i = 0; i < scans; ++i)
      for (int ch = 0; ch < channels; ++ch)
        frame[static_cast<std::size_t>(i * channels + ch)] = signal(first + i, ch);
    ASSERT_TRUE(history.Append(first, frame));
  }
}

std::vector<ColumnRange> Query(const ScopeHistory& history, int channel,
                               const ColumnLayout& layout) {
  std::vector<ColumnRange> out(static_cast<std::size_t>(layout.width));
  EXPECT_TRUE(history.Columns(channel, layout, out));
  return out;
}

ColumnLayout Layout(int64_t endScan, double span, int width, double rate) {
  const auto layout = LayOutColumns(endScan, span, width, rate);
  EXPECT_TRUE(layout.has_value());
  return layout.value_or(ColumnLayout{});
}

// A quiet background, well inside +-1 V, that differs from scan to scan.
double Background(int64_t scan, int channel) {
  return 0.5 * std::sin(0.37 * static_cast<double>(scan) + channel);
}

struct SpikeCase {
  double rate;
  double span;
  int width;
};

class SpikeTest : public testing::TestWithParam<SpikeCase> {};

// A one-sample spike, up on channel 0 and down on channel 1 at other random places, shows in
// the column that holds it (or, with fewer scans than columns, in the point under it), live
// and at an earlier end, after the ring has wrapped.
TEST_P(SpikeTest, OneSampleSpikeReachesItsColumn) {
  const auto [rate, span, width] = GetParam();
  ScopeHistory history;
  ASSERT_TRUE(history.Reset(2, rate));
  const auto total = static_cast<int64_t>(61.3 * rate);
  std::mt19937_64 random(static_cast<uint64_t>(rate * 1000 + span * 7 + width));
  const ColumnLayout probe = Layout(total, span, width, rate);

  for (const bool live : {true, false}) {
    const int64_t end =
        live ? total
             : total - std::uniform_int_distribution<int64_t>(
                           0, history.HistoryScans() - probe.scans)(random);
    const int64_t lowest = std::max<int64_t>(end - probe.scans, total - history.HistoryScans());
    std::uniform_int_distribution<int64_t> place(lowest, end - 1);
    const int64_t up = place(random);
    const int64_t down = place(random);
    SCOPED_TRACE(testing::Message() << "end " << end << " up " << up << " down " << down);
    history.Clear();
    Feed(history, 0, total, [&](int64_t s, int ch) {
      if (ch == 0 && s == up) return 5.0;
      if (ch == 1 && s == down) return -5.0;
      return Background(s, ch);
    });
    const ColumnLayout layout = Layout(end, span, width, rate);
    ASSERT_EQ(layout.points, layout.scans < width);
    for (const auto& [channel, spike] : {std::pair{0, up}, std::pair{1, down}}) {
      const auto columns = Query(history, channel, layout);
      int shown = 0;
      for (int c = 0; c < width; ++c) {
        const float extreme = channel == 0 ? columns[c].max : -columns[c].min;
        const bool holds = layout.points ? layout.PointScan(c) == spike
                                         : layout.ColumnFirstScan(c) <= spike &&
                                               spike < layout.ColumnFirstScan(c + 1);
        if (holds) {
          EXPECT_EQ(extreme, 5.0f) << "column " << c;
          ++shown;
        } else {
          EXPECT_LT(extreme, 1.0f) << "column " << c;
        }
      }
      EXPECT_GE(shown, 1) << "channel " << channel;
    }
  }
}

std::vector<SpikeCase> SpikeCases() {
  std::vector<SpikeCase> cases;
  for (const double rate : {34375.0, 1000.0})
    for (const double span : {0.001, 0.01, 0.1, 1.0, 10.0, 60.0})
      cases.push_back({rate, span, rate == 1000.0 ? 600 : 1000});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Spans, SpikeTest, testing::ValuesIn(SpikeCases()),
                         [](const testing::TestParamInfo<SpikeCase>& info) {
                           return "rate" + std::to_string(static_cast<int>(info.param.rate)) +
                                  "_span" +
                                  std::to_string(static_cast<int>(info.param.span * 1000)) +
                                  "ms";
                         });

// Random volts in frames of random, mostly odd lengths, past the ring's wrap: every column of
// random layouts (spans, ends, widths) equals the min/max of the kept samples it covers, so
// the block summaries, the ragged block ends and the wrap all agree with the samples.
TEST(ScopeHistory, ColumnsMatchTheSamplesTheyCover) {
  for (const double rate : {1000.0, 34375.0}) {
    SCOPED_TRACE(rate);
    constexpr int kChannels = 3;
    ScopeHistory history;
    ASSERT_TRUE(history.Reset(kChannels, rate));
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> volts(-10.0, 10.0);
    std::uniform_int_distribution<int64_t> length(1, 3000);
    const auto total = static_cast<int64_t>(70.7 * rate);
    std::vector<float> fed;  // channel after channel, as fed, for the reference
    std::vector<double> frame;
    for (int64_t first = 0; first < total;) {
      const int64_t scans = std::min(length(random), total - first);
      frame.resize(static_cast<std::size_t>(scans * kChannels));
      for (double& v : frame) {
        v = volts(random);
        fed.push_back(static_cast<float>(v));
      }
      ASSERT_TRUE(history.Append(first, frame));
      first += scans;
    }
    ASSERT_EQ(history.EndScan(), total);
    ASSERT_EQ(history.OldestScan(), total - history.HistoryScans());

    std::uniform_real_distribution<double> logSpan(std::log(0.001), std::log(60.0));
    std::uniform_int_distribution<int> width(1, 1500);
    for (int trial = 0; trial < 60; ++trial) {
      const double span = std::exp(logSpan(random));
      const int64_t end = total - std::uniform_int_distribution<int64_t>(
                                      0, static_cast<int64_t>(65 * rate))(random);
      const ColumnLayout layout = Layout(end, span, width(random), rate);
      const int channel = trial % kChannels;
      SCOPED_TRACE(testing::Message() << "span " << span << " end " << end << " width "
                                      << layout.width << " channel " << channel);
      const auto columns = Query(history, channel, layout);
      for (int c = 0; c < layout.width; ++c) {
        int64_t from = layout.points ? layout.PointScan(c) : layout.ColumnFirstScan(c);
        int64_t to = layout.points ? from + 1 : layout.ColumnFirstScan(c + 1);
        from = std::max(from, history.OldestScan());
        to = std::min(to, total);
        if (from >= to) {
          ASSERT_TRUE(columns[c].Empty()) << "column " << c;
          continue;
        }
        float lo = std::numeric_limits<float>::infinity();
        float hi = -lo;
        for (int64_t s = from; s < to; ++s) {
          lo = std::min(lo, fed[static_cast<std::size_t>(s * kChannels + channel)]);
          hi = std::max(hi, fed[static_cast<std::size_t>(s * kChannels + channel)]);
        }
        ASSERT_EQ(columns[c].min, lo) << "column " << c;
        ASSERT_EQ(columns[c].max, hi) << "column " << c;
      }
    }
  }
}

// Exactly the newest 60 s shows: each sample carries its own scan number, so any older one
// would show as a smaller value.
TEST(ScopeHistory, KeepsExactlyTheNewestMinute) {
  for (const double rate : {1000.0, 34375.0}) {
    SCOPED_TRACE(rate);
    ScopeHistory history;
    ASSERT_TRUE(history.Reset(1, rate));
    const auto minute = static_cast<int64_t>(60 * rate);
    EXPECT_EQ(history.HistoryScans(), minute);
    const int64_t total = minute + static_cast<int64_t>(9.5 * rate) + 17;
    Feed(history, 0, total, [](int64_t s, int) { return static_cast<double>(s); }, 1000);
    EXPECT_EQ(history.OldestScan(), total - minute);
    EXPECT_EQ(history.EndScan(), total);

    const auto live = Query(history, 0, Layout(total, 60.0, 1000, rate));
    EXPECT_EQ(live.front().min, static_cast<float>(total - minute));
    EXPECT_EQ(live.back().max, static_cast<float>(total - 1));
    EXPECT_TRUE(std::none_of(live.begin(), live.end(), [](auto c) { return c.Empty(); }));

    // Views reaching back past the kept minute show nothing there, and nothing older.
    for (const double span : {0.001, 1.0, 10.0, 60.0}) {
      const int64_t end = total - minute + static_cast<int64_t>(span * rate) / 2;
      const auto columns = Query(history, 0, Layout(end, span, 500, rate));
      float lowest = std::numeric_limits<float>::infinity();
      for (const auto& c : columns)
        if (!c.Empty()) lowest = std::min(lowest, c.min);
      EXPECT_TRUE(columns.front().Empty()) << span;
      EXPECT_GE(lowest, static_cast<float>(total - minute)) << span;
    }
    const auto older = Query(history, 0, Layout(total - minute, 1.0, 100, rate));
    EXPECT_TRUE(std::all_of(older.begin(), older.end(), [](auto c) { return c.Empty(); }));
    // Nor anything newer than the newest scan.
    const auto ahead = Query(history, 0, Layout(total + 2000, 0.5, 100, rate));
    EXPECT_TRUE(ahead.back().Empty());
  }
}

// A frame that starts before the newest scan begins a new history; one after it leaves a gap
// that shows empty; a gap longer than the ring starts over there.
TEST(ScopeHistory, NewRunsAndGaps) {
  constexpr double kRate = 1000.0;
  const Signal first = [](int64_t, int) { return 1.0; };
  const Signal second = [](int64_t, int) { return 2.0; };
  struct Case {
    const char* name;
    int64_t secondFrom;
    int64_t secondTo;
    int64_t oldest;
    int64_t emptyFrom;  // [emptyFrom, emptyTo) shows nothing
    int64_t emptyTo;
    bool firstKept;  // the first feed's 1.0 V still shows
  };
  const Case cases[] = {
      {"new run from 0", 0, 300, 0, 300, 5000, false},
      {"restart mid-way", 2000, 2500, 2000, 0, 2000, false},
      {"gap", 7000, 8000, 0, 5000, 7000, true},
      {"gap longer than the ring", 200000, 200100, 200000, 0, 200000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopeHistory history;
    ASSERT_TRUE(history.Reset(2, kRate));
    Feed(history, 0, 5000, first, 999);
    Feed(history, c.secondFrom, c.secondTo, second, 333);
    EXPECT_EQ(history.OldestScan(), c.oldest);
    EXPECT_EQ(history.EndScan(), c.secondTo);
    // One column a scan, so each column is one scan's story.
    const int64_t end = std::max<int64_t>(c.secondTo, 5000);
    const ColumnLayout layout{end - std::min<int64_t>(end, 10000), std::min<int64_t>(end, 10000),
                              static_cast<int>(std::min<int64_t>(end, 10000)), false};
    for (int ch = 0; ch < 2; ++ch) {
      const auto columns = Query(history, ch, layout);
      bool sawFirst = false;
      for (int col = 0; col < layout.width; ++col) {
        const int64_t s = layout.ColumnFirstScan(col);
        const ColumnRange r = columns[static_cast<std::size_t>(col)];
        if (s >= c.secondFrom && s < c.secondTo) {
          EXPECT_EQ(r.max, 2.0f) << "scan " << s;
        } else if ((s >= c.emptyFrom && s < c.emptyTo) || s >= c.secondTo || s < c.oldest) {
          EXPECT_TRUE(r.Empty()) << "scan " << s;
        } else {
          EXPECT_EQ(r.max, 1.0f) << "scan " << s;
          sawFirst = true;
        }
      }
      EXPECT_EQ(sawFirst, c.firstKept);
    }
    // The spans across the gap summarise only what was fed.
    const auto wide = Query(history, 0, Layout(history.EndScan(), 60.0, 7, kRate));
    for (const auto& r : wide)
      if (!r.Empty()) EXPECT_TRUE(r.min >= 1.0f && r.max <= 2.0f);
  }
}

// Every shape from 1 to 8 channels keeps its channels apart: each reads only its own level
// and its own spike.
TEST(ScopeHistory, ChannelsStayApart) {
  for (int channels = 1; channels <= kScopeMaxChannels; ++channels) {
    SCOPED_TRACE(channels);
    ScopeHistory history;
    ASSERT_TRUE(history.Reset(channels, 34375.0));
    const int64_t total = 40000 + 13 * channels;
    Feed(history, 0, total, [&](int64_t s, int ch) {
      if (s == 1000 * (ch + 1) + 7) return 100.0 + ch;
      return 10.0 * ch + Background(s, ch);
    }, 1023);
    const ColumnLayout layout = Layout(total, 10.0, 800, 34375.0);
    for (int ch = 0; ch < channels; ++ch) {
      const auto columns = Query(history, ch, layout);
      float lo = std::numeric_limits<float>::infinity();
      float hi = -lo;
      for (const auto& c : columns) {
        if (c.Empty()) continue;
        lo = std::min(lo, c.min);
        hi = std::max(hi, c.max);
      }
      EXPECT_GE(lo, 10.0f * ch - 0.5f) << ch;
      EXPECT_EQ(hi, 100.0f + ch) << ch;
    }
  }
}

// Bad input changes nothing and is told apart; spans are held to 1 ms .. 60 s.
TEST(ScopeHistory, RefusesWhatItCannotHold) {
  ScopeHistory history;
  const std::vector<double> frame(8 * 4, 1.0);
  EXPECT_FALSE(history.Append(0, frame));  // not shaped yet
  for (const auto& [channels, rate] :
       {std::pair{0, 1000.0}, std::pair{9, 1000.0}, std::pair{8, 0.0}, std::pair{8, -1.0},
        std::pair{8, std::nan("")}, std::pair{8, HUGE_VAL}, std::pair{8, 2e5}})
    EXPECT_FALSE(history.Reset(channels, rate)) << channels << " " << rate;
  EXPECT_EQ(history.Channels(), 0);

  ASSERT_TRUE(history.Reset(8, 1000.0));
  ASSERT_TRUE(history.Append(0, frame));
  EXPECT_FALSE(history.Reset(9, 1000.0));
  EXPECT_EQ(history.Channels(), 8);
  EXPECT_EQ(history.EndScan(), 4);
  EXPECT_FALSE(history.Append(4, std::span(frame).first(12)));  // 1.5 scans
  EXPECT_FALSE(history.Append(-8, frame));
  EXPECT_FALSE(history.Append(std::numeric_limits<int64_t>::max() - 2, frame));
  EXPECT_TRUE(history.Append(4, std::span<const double>{}));  // an empty frame is no news
  EXPECT_EQ(history.EndScan(), 4);
  EXPECT_EQ(history.OldestScan(), 0);

  const ColumnLayout layout = Layout(4, 1.0, 10, 1000.0);
  std::vector<ColumnRange> out(10, ColumnRange{7, 7});
  EXPECT_FALSE(history.Columns(-1, layout, out));
  EXPECT_FALSE(history.Columns(8, layout, out));
  EXPECT_FALSE(history.Columns(0, layout, std::span(out).first(9)));
  // Layouts made by hand that LayOutColumns would never make.
  for (const ColumnLayout& bad :
       {ColumnLayout{0, 0, 10, false}, ColumnLayout{0, 10, 0, false},
        ColumnLayout{0, std::numeric_limits<int64_t>::max(), 10, false},
        ColumnLayout{std::numeric_limits<int64_t>::min(), 10, 10, false}})
    EXPECT_FALSE(history.Columns(0, bad, std::span(out).first(
                                            static_cast<std::size_t>(std::max(bad.width, 1)))));
  EXPECT_EQ(out[0].min, 7.0f);

  EXPECT_FALSE(LayOutColumns(0, 1.0, 0, 1000.0));
  EXPECT_FALSE(LayOutColumns(0, 1.0, kScopeMaxColumns + 1, 1000.0));
  EXPECT_FALSE(LayOutColumns(0, std::nan(""), 10, 1000.0));
  EXPECT_FALSE(LayOutColumns(0, 1.0, 10, 0.0));
  EXPECT_FALSE(LayOutColumns(std::numeric_limits<int64_t>::min(), 1.0, 10, 1000.0));
  EXPECT_EQ(Layout(0, 1e-6, 10, 34375.0).scans, 34);  // 1 ms
  EXPECT_EQ(Layout(0, 3600, 10, 34375.0).scans, 2062500);  // 60 s
  EXPECT_EQ(Layout(0, 0.001, 600, 1000.0).scans, 1);
}

// The stated memory: 8 channels at the board's rate.
TEST(ScopeHistory, MemoryForEightChannelsAtTheBoardRate) {
  ScopeHistory history;
  ASSERT_TRUE(history.Reset(8, 34375.0));
  EXPECT_EQ(history.MemoryBytes(), std::size_t{2062592} * 8 * 4 + std::size_t{32228} * 8 * 8);
}

struct AxisCase {
  const char* name;
  double rate;
  int64_t endScan;
  double span;
  int width;
  int maxTicks;
  double first;
  double last;
  double step;
  std::vector<std::string> labels;
  double firstTickColumn;
};

TEST(ScopeHistory, TimeAxisReadsRight) {
  const AxisCase cases[] = {
      {"board 1 s at 10 s", 34375, 343750, 1.0, 1000, 10, 9.0, 9.999, 0.1,
       {"9.0 s", "9.1 s", "9.2 s", "9.3 s", "9.4 s", "9.5 s", "9.6 s", "9.7 s", "9.8 s",
        "9.9 s"},
       0.0},
      {"board 60 s at 61 s", 34375, 34375 * 61, 60.0, 1000, 8, 1.0, 60.94, 10.0,
       {"10 s", "20 s", "30 s", "40 s", "50 s", "60 s"}, 150.0},
      {"board 1 ms at 2 s", 34375, 68750, 0.001, 1000, 5, (68750 - 34) / 34375.0,
       (68716 + 999 * 34 / 1000.0) / 34375.0, 0.0002,
       {"1.9992 s", "1.9994 s", "1.9996 s", "1.9998 s"}, (1.9992 * 34375 - 68716) * 1000 / 34},
      {"file 1 ms at start", 1000, 1, 0.001, 600, 6, 0.0, 0.599 / 600, 0.0002,
       {"0.0 ms", "0.2 ms", "0.4 ms", "0.6 ms", "0.8 ms"}, 0.0},
      {"file 100 ms at 0.5 s", 1000, 500, 0.1, 1000, 10, 0.4, 0.4999, 0.01,
       {"400 ms", "410 ms", "420 ms", "430 ms", "440 ms", "450 ms", "460 ms", "470 ms",
        "480 ms", "490 ms"},
       0.0},
      {"file 1 s across 1 s", 1000, 1500, 1.0, 1000, 5, 0.5, 1.499, 0.2,
       {"600 ms", "800 ms", "1.0 s", "1.2 s", "1.4 s"}, 100.0},
      {"file 10 s at 10.5 s", 1000, 10500, 10.0, 600, 6, 0.5, 0.5 + 599 * 10.0 / 600, 2.0,
       {"2 s", "4 s", "6 s", "8 s", "10 s"}, 90.0},
      // A minute's span over a younger run reaches before its start; steps of whole seconds
      // read in seconds, zero too.
      {"board 60 s at 32 s", 34375, 34375 * 32, 60.0, 1000, 8, -28.0, -28.0 + 999 * 60.0 / 1000, 10.0,
       {"-20 s", "-10 s", "0 s", "10 s", "20 s", "30 s"}, 8.0 / 60 * 1000},
  };
  for (const AxisCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TimeAxis axis = MakeTimeAxis(Layout(c.endScan, c.span, c.width, c.rate), c.rate,
                                       c.maxTicks);
    EXPECT_NEAR(axis.firstSeconds, c.first, 1e-9);
    EXPECT_NEAR(axis.lastSeconds, c.last, 1e-9);
    EXPECT_NEAR(axis.stepSeconds, c.step, 1e-12);
    std::vector<std::string> labels;
    for (const auto& tick : axis.ticks) labels.push_back(tick.label);
    EXPECT_EQ(labels, c.labels);
    ASSERT_FALSE(axis.ticks.empty());
    EXPECT_NEAR(axis.ticks.front().column, c.firstTickColumn, 1e-6);
    for (const auto& tick : axis.ticks) {
      EXPECT_GE(tick.seconds, axis.firstSeconds - 1e-12);
      EXPECT_LE(tick.seconds, axis.lastSeconds + 1e-12);
    }
  }
}

}  // namespace

// A grid layout: the newest scan in its last column, every column a grid column (so that a
// later layout is the same columns moved by a whole number of them), and the columns asked for
// a part at a time the same as asked for whole.
TEST(ScopeHistory, GridLayoutsMoveByWholeColumnsAndHoldTheNewestScan) {
  const struct {
    int64_t endScan;
    double span, rate;
    int width;
  } cases[] = {
      {3072, 1.0, 34375, 895},  {0, 1.0, 34375, 895},       {100, 60.0, 34375, 1000},
      {777777, 0.05, 34375, 895}, {5000, 2.0, 1000, 3},       {int64_t{1} << 50, 1.0, 100000, 16384},
      {-(int64_t{1} << 40), 0.5, 34375, 640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endScan);
    const ColumnLayout a = *LayOutGridColumns(c.endScan, c.span, c.width, c.rate);
    ASSERT_FALSE(a.points);
    EXPECT_EQ(a.scans, Layout(c.endScan, c.span, c.width, c.rate).scans);
    EXPECT_LE(a.ColumnFirstScan(c.width - 1), c.endScan - 1);
    EXPECT_GT(a.ColumnFirstScan(c.width), c.endScan - 1);
    EXPECT_GE(a.firstScan, c.endScan - a.scans);
    for (const int64_t later : {int64_t{1}, int64_t{1023}, a.scans / 3, a.scans - 1}) {
      const ColumnLayout b = *LayOutGridColumns(c.endScan + later, c.span, c.width, c.rate);
      const int64_t moved = b.gridColumn - a.gridColumn;
      ASSERT_GE(moved, 0);
      for (int64_t col = 0; col + moved <= c.width; ++col)
        ASSERT_EQ(b.ColumnFirstScan(static_cast<int>(col)), a.ColumnFirstScan(static_cast<int>(col + moved)))
            << later << " " << col;
    }
  }
  // Fewer scans than columns: the plain layout, which no grid serves.
  EXPECT_EQ(LayOutGridColumns(1000, 0.001, 895, 34375)->gridColumn, 0);

  ScopeHistory history;
  ASSERT_TRUE(history.Reset(2, 34375));
  Feed(history, 0, 50000, Background);
  const ColumnLayout layout = *LayOutGridColumns(history.EndScan(), 1.0, 895, 34375);
  const std::vector<ColumnRange> whole = Query(history, 1, layout);
  std::vector<ColumnRange> part(100);
  ASSERT_TRUE(history.Columns(1, layout, 795, part));
  for (size_t i = 0; i < part.size(); ++i) EXPECT_EQ(part[i].max, whole[795 + i].max) << i;
  EXPECT_FALSE(history.Columns(1, layout, 796, part));  // past the last column
  EXPECT_FALSE(history.Columns(1, layout, -1, part));
}
