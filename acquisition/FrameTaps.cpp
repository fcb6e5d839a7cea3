// SPDX-License-Identifier: GPL-3.0-or-later
#include "FrameTaps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "NumberFormat.h"

// Hands a run's converted frames to the taps and watching viewers, after giving each frame its
// time, scan number, pace and events. BeginRun resets the run's state, Offer handles one frame at
// a time, and EndRun closes the taps and gathers their log lines. Other threads reach the run
// through atomics (levels, counts, pace) or under mutex_ (shape, end time, waiting marks). Marks
// sent by Mark wait in marks_ until the next Offer turns them into events; those still waiting
// when the run ends are dropped.
RunShape RunShapeOf(const TAinContext& ctx, uint64_t run) {
  RunShape shape;
  shape.Run = run;
  shape.Adapter = ctx.AdapterIndex;
  shape.ChannelCount = ctx.ChannelCount;
  shape.ChannelList.assign(ctx.ChannelList,
                           ctx.ChannelList + std::clamp(ctx.ChannelCount, 0, TAinContext::MaxChannels));
  shape.ScanRate = ctx.ScanRate;
  shape.ScansPerFrame = ctx.ScansPerFrame;
  shape.InputRange = "+-10 V";  // the range the configuration word selects
  shape.Started = std::chrono::system_clock::now();
  return shape;
}

void FrameTaps::Set(std::vector<FrameTap*> taps) {
  // Nulls go before the list is stored, so the loops over taps_ need no check.
  std::erase(taps, nullptr);
  std::lock_guard lock(mutex_);
  taps_ = std::move(taps);
}

void FrameTaps::BeginRun(const TAinContext& ctx) {
  RunShape shape;
  {
    std::lock_guard lock(mutex_);
    shape = RunShapeOf(ctx, ++runs_);
    shape.Replayed = replayed_;
    replayRun_ = !replayed_.empty();
    shape_ = shape;
    ended_.reset();
    // Set before any tap begins: if one throws below, EndRun still finds an open run and ends the
    // viewers, which were told of it first.
    open_ = true;
    marks_.clear();
    marksWaiting_.store(false);
  }
  std::array<double, LimitDetector::kLevels> levels{};
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = levels_[i].load();
  detector_.Begin(levels, hysteresis_, shape.ScanRate);
  channels_ = shape.ChannelCount;
  scansPerFrame_ = shape.ScansPerFrame;
  // The flag's address, not its value, goes into each frame, so a waiting tap sees a stop as it
  // happens; ctx must outlive the run.
  waitForRoomUntil_ = replayRun_ ? &ctx.StopRequested : nullptr;
  nextScan_ = 0;
  overflow_ = 0;
  events_.reserve(kMaxFrameEvents);
  for (auto& count : counts_) count.store(0);
  firstFrameScan_ = -1;
  effectiveRate_.store(NAN);
  // With no taps, a watching viewer still gets events in its frames, but status and the end lines
  // leave the counts out.
  detecting_.store(!taps_.empty());
  for (FrameViewer* viewer : viewers_) viewer->BeginRun(shape);
  for (FrameTap* tap : taps_) {
    try {
      tap->BeginRun(shape);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(tap->Name()) + ": " + e.what());
    }
  }
}

void FrameTaps::Offer(const double* volts, int32_t scans, uint64_t sourceFrame) {
  const bool watched = AnyViewerWatching();
  if (taps_.empty() && !watched) {
    nextScan_ += scans;  // a viewer that joins later still numbers the run's scans alike
    return;
  }
  TapFrame frame;
  frame.Volts = volts;
  frame.Scans = scans;
  frame.WaitForRoomUntil = waitForRoomUntil_;
  frame.FirstScan = nextScan_;
  // With 1024 scans per frame, source frame 3 starts at file scan 3072, whatever nextScan_ has
  // reached.
  if (replayRun_) frame.SourceFirstScan = static_cast<int64_t>(sourceFrame) * scansPerFrame_;
  frame.TimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  events_.clear();
  for (int i = 0; i < LimitDetector::kLevels; ++i) detector_.MoveLevel(i, levels_[static_cast<size_t>(i)].load());
  overflow_ += detector_.Detect(volts, scans, channels_, nextScan_, frame.TimeNs, events_);
  // A mark that just misses this test is not lost: the flag stays set and the next frame takes it.
  if (marksWaiting_.load(std::memory_order_acquire)) {
    {
      std::lock_guard lock(mutex_);
      // The swap leaves marks_ with the emptied vector from the last round, so the lock is held
      // briefly and both vectors keep their storage.
      marksTaken_.swap(marks_);
      marks_.clear();
      marksWaiting_.store(false);
    }
    // At the newest scan: the frame's last, which had just been acquired when the mark came.
    // They fit: Mark let no more wait than their room, which limit events never take.
    const int32_t last = std::max(scans - 1, 0);
    for (std::string& label : marksTaken_) {
      FrameEvent& e = events_.emplace_back();
      // For a frame of 1024 scans starting at run scan 2048, last is 1023 and the mark lands on
      // scan 3071.
      e.Scan = nextScan_ + last;
      e.TimeNs = frame.TimeNs + detector_.ScanOffsetNs(last);
      e.Source = EventSource::Mark;
      e.Kind = EventKind::Mark;
      e.Value = scans > 0 ? volts[static_cast<size_t>(last) * static_cast<size_t>(std::max(channels_, 1))] : NAN;
      e.Label = std::move(label);
    }
    marksTaken_.clear();
  }
  // Comes after the script marks, because the merge expects the frame's other events to be
  // complete and in run order.
  if (replayRun_ && !replayedMarks_.empty()) AddReplayedMarks(volts, scans, sourceFrame, frame.TimeNs);
  // Counted once the list is final, so events that found no room are in overflow_ and not here.
  std::array<uint64_t, kEventSources> counts{};
  for (const FrameEvent& e : events_) ++counts[static_cast<size_t>(e.Source)];
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i] != 0) counts_[i].fetch_add(counts[i], std::memory_order_relaxed);
  // A view of events_, which the next Offer clears: a tap that keeps events must copy them during
  // its Offer.
  frame.Events = events_;
  if (firstFrameScan_ < 0) {
    firstFrameScan_ = nextScan_;
    firstFrameNs_ = frame.TimeNs;
  } else if (frame.TimeNs > firstFrameNs_) {
    // Both differences run from first frame to this one, so this frame's own scans are left out:
    // 34816 scans between first scans taken 1 s apart give 34816 scans/s. If the clock stands
    // still or steps back before the first frame's time, the last rate stays.
    effectiveRate_.store(static_cast<double>(nextScan_ - firstFrameScan_) * 1e9 /
                             static_cast<double>(frame.TimeNs - firstFrameNs_),
                         std::memory_order_relaxed);
  }
  frame.EffectiveRate = effectiveRate_.load(std::memory_order_relaxed);
  nextScan_ += scans;
  for (FrameTap* tap : taps_) tap->Offer(frame);
  if (watched) {
    // Watching may change on another thread after the first test, so each viewer is asked again.
    for (FrameViewer* viewer : viewers_)
      if (viewer->Watching()) viewer->Offer(frame);
  }
}

// Merges the file's marks into events_ by position in the frame. The binary search needs
// replayedMarks_ sorted by scan, and a frame without marks returns before anything is allocated.
void FrameTaps::AddReplayedMarks(const double* volts, int32_t scans, uint64_t sourceFrame, int64_t timeNs) {
  // The file's marks within this frame keep their scan in the file (the run's own, when the
  // replay plays from the start); among the frame's events each goes where it lies in the frame.
  const int64_t first = static_cast<int64_t>(sourceFrame) * scansPerFrame_;
  auto mark = std::lower_bound(replayedMarks_.begin(), replayedMarks_.end(), first,
                               [](const RecordedMark& m, int64_t scan) { return m.Scan < scan; });
  if (mark == replayedMarks_.end() || mark->Scan >= first + scans) return;
  // The frame's events so far are in the run's scan order: each mark goes after those at or
  // before its place in the frame.
  std::vector<FrameEvent> merged;
  merged.reserve(kMaxFrameEvents);
  size_t next = 0;
  for (; mark != replayedMarks_.end() && mark->Scan < first + scans; ++mark) {
    // With the frame starting at file scan 3072, a mark at 3100 gives 28, which is compared as
    // nextScan_ + 28 with the events' run scans.
    const auto at = static_cast<int32_t>(mark->Scan - first);
    while (next < events_.size() && events_[next].Scan <= nextScan_ + at) merged.push_back(std::move(events_[next++]));
    // Events not yet moved count as well, so only a replayed mark can be dropped here, never an
    // event already found.
    if (merged.size() + (events_.size() - next) >= static_cast<size_t>(kMaxFrameEvents)) {
      ++overflow_;
      continue;
    }
    FrameEvent& e = merged.emplace_back();
    e.Scan = mark->Scan;
    e.TimeNs = timeNs + detector_.ScanOffsetNs(at);
    e.Source = EventSource::Mark;
    e.Kind = EventKind::Mark;
    e.Value = volts[static_cast<size_t>(at) * static_cast<size_t>(std::max(channels_, 1))];
    e.Label = mark->Label;
  }
  while (next < events_.size()) merged.push_back(std::move(events_[next++]));
  events_.swap(merged);
}

bool FrameTaps::AnyViewerWatching() const {
  return std::any_of(viewers_.begin(), viewers_.end(), [](const FrameViewer* v) { return v->Watching(); });
}

// The checks and the push share one lock with EndRun, so a mark cannot slip in after the run has
// closed. `why` is written only on refusal.
bool FrameTaps::Mark(std::string label, std::string& why) {
  std::lock_guard lock(mutex_);
  if (!open_) {
    why = "no run in progress";
    return false;
  }
  if (taps_.empty() && !AnyViewerWatching()) {
    why = "the run is neither recorded nor streamed: a mark has nowhere to go";
    return false;
  }
  if (marks_.size() >= static_cast<size_t>(kMaxFrameMarks)) {
    why = "too many marks are waiting for the next frame";
    return false;
  }
  marks_.push_back(std::move(label));
  marksWaiting_.store(true, std::memory_order_release);
  return true;
}

// May be called with no run open: the taps are still asked for lines, but the viewers and the
// limit summary are skipped.
std::vector<std::string> FrameTaps::EndRun(const std::string& endReason) {
  std::vector<std::string> lines;
  bool anyOpen = false;
  {
    std::lock_guard lock(mutex_);
    anyOpen = open_;
    // Only an open run sets the end time, so a repeated call does not lengthen RunSeconds.
    if (open_) ended_ = std::chrono::system_clock::now();
    open_ = false;  // a mark from now on has no frame to go with
    marks_.clear();
  }
  for (auto tap = taps_.rbegin(); tap != taps_.rend(); ++tap) {
    for (std::string& line : (*tap)->EndRun(endReason)) lines.push_back(std::move(line));
  }
  if (anyOpen)
    for (FrameViewer* viewer : viewers_) viewer->EndRun();
  if (anyOpen && detecting_.load()) {
    for (int i = 0; i < LimitDetector::kLevels; ++i) {
      const uint64_t rising = detector_.Rising(i);
      const uint64_t falling = detector_.Falling(i);
      if (rising + falling == 0) continue;
      lines.push_back("Limit " + std::to_string(i + 1) + " at " +
                      FloatToStrF(detector_.Level(i), TFloatFormat::ffNumber, 5, 2) + " V: " +
                      std::to_string(rising) + " rising, " + std::to_string(falling) + " falling" +
                      // A replay's crossings are the levels set now, not those of its recording.
                      (replayRun_ ? ", found anew" : ""));
    }
    if (overflow_ > 0) lines.push_back("Events dropped " + std::to_string(overflow_));
  }
  return lines;
}

std::vector<std::string> FrameTaps::SimulationRan() {
  std::vector<std::string> lines;
  for (auto tap = taps_.rbegin(); tap != taps_.rend(); ++tap) {
    for (std::string& line : (*tap)->SimulationRan()) lines.push_back(std::move(line));
  }
  return lines;
}

void FrameTaps::AddTo(RunStatus& status) const {
  std::lock_guard lock(mutex_);
  status.Shape = shape_;
  if (shape_) {
    const auto end = ended_.value_or(std::chrono::system_clock::now());
    status.RunSeconds = std::chrono::duration<double>(end - shape_->Started).count();
    // NaN fails this comparison, so status keeps its own default until a second frame has given a
    // rate.
    if (const double rate = effectiveRate_.load(std::memory_order_relaxed); rate > 0) status.EffectiveRate = rate;
  }
  if (detecting_.load()) {
    std::array<uint64_t, kEventSources> counts{};
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = counts_[i].load(std::memory_order_relaxed);
    status.Events = counts;
  }
  // Runs with mutex_ held: a tap's AddTo must not call back into Mark, Set or another method that
  // locks it.
  for (const FrameTap* tap : taps_) tap->AddTo(status);
}
