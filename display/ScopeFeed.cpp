// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScopeFeed.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

namespace {

std::vector<std::string> ChannelNames(const RunShape& shape) {
  std::vector<std::string> names;
  for (int c = 0; c < shape.ChannelCount; ++c) {
    const size_t i = static_cast<size_t>(c);
    // A channel missing from ChannelList is named by its position: 3 channels with the list {4, 6}
    // give AI4, AI6, AI2.
    names.push_back("AI" + std::to_string(i < shape.ChannelList.size() ? shape.ChannelList[i] : i));
  }
  return names;
}

std::string FormatRate(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", rate);
  return text;
}

}  // namespace

ScopeFeed::ScopeFeed() {
  // The slots are made once and then circulate between free_ and full_, which bounds the memory a
  // slow feed thread can tie up. The thread starts last because Loop uses the members at once.
  for (int i = 0; i < kSlots; ++i) free_.push_back(std::make_unique<Slot>());
  thread_ = std::thread([this] { Loop(); });
}

ScopeFeed::~ScopeFeed() {
  {
    std::lock_guard lock(queueMutex_);
    // Set under the lock, so the thread cannot miss it between testing its condition and going to
    // sleep. The lock must be released before join, since Loop needs it to wake and see quit_.
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ScopeFeed::Watch(bool on) {
  std::lock_guard lock(queueMutex_);
  watching_.store(on, std::memory_order_release);
  // Only a request: Loop empties the history on its own thread, so the caller does not wait for
  // dataMutex_ here.
  if (!on) dropHistory_ = true;
  wake_.notify_all();
}

void ScopeFeed::BeginRun(const RunShape& run) {
  // One immutable copy serves the whole run. Each queued slot holds a reference to it, so a frame
  // still waiting when the next run begins keeps the shape it was recorded with.
  auto shape = std::make_shared<const RunShape>(run);
  std::lock_guard lock(queueMutex_);
  shape_ = run;
  shapeRef_ = std::move(shape);
  // The new number is what makes Loop call NewRun, and that happens when the run's first frame is
  // taken, not here. Until then the window still shows the previous run.
  ++run_;
  skipped_.store(0);
  running_ = true;
  simulation_ = false;
}

void ScopeFeed::EndRun() {
  std::lock_guard lock(queueMutex_);
  // The shape and the history stay, so the finished run can still be looked at.
  running_ = false;
}

void ScopeFeed::Offer(const TapFrame& frame) {
  if (frame.Scans <= 0) return;
  std::unique_ptr<Slot> slot;
  int channels;
  {
    std::lock_guard lock(queueMutex_);
    channels = shape_.ChannelCount;
    if (channels <= 0) return;
    // With every slot in use the incoming frame is dropped and counted, so the caller never waits
    // for a slot. The frames already queued are kept.
    if (free_.empty()) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    slot = std::move(free_.back());
    free_.pop_back();
  }
  // The copy is made outside the lock: the thread never waits for it, nor it for the thread.
  const size_t values = static_cast<size_t>(frame.Scans) * static_cast<size_t>(channels);
  // Assigning into a used slot reuses its storage once it has grown to the frame size. frame.Volts
  // must hold Scans x channels values.
  slot->volts.assign(frame.Volts, frame.Volts + values);
  slot->scans = frame.Scans;
  slot->runScan = frame.FirstScan;
  slot->timeNs = frame.TimeNs;
  // A source position of 0 or more places the frame on the source's timeline, otherwise the run's
  // own count does. Take needs both: with SourceFirstScan 34375 and FirstScan 0, events move by
  // 34375 scans.
  slot->firstScan = frame.SourceFirstScan >= 0 ? frame.SourceFirstScan : frame.FirstScan;
  slot->events.assign(frame.Events.begin(), frame.Events.end());
  std::lock_guard lock(queueMutex_);
  // The Scope closed while this frame was copied: queued now, it would have the feed's thread
  // make a history again for nobody.
  if (!watching_.load(std::memory_order_relaxed)) {
    free_.push_back(std::move(slot));
    return;
  }
  slot->run = run_;
  slot->shape = shapeRef_;
  slot->simulation = false;
  full_.push_back(std::move(slot));
  wake_.notify_one();
}

void ScopeFeed::OfferSimulated() {
  if (!Watching()) return;
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(queueMutex_);
    // True for the first block after a real run. If no slot is free below, simulation_ is already
    // set, so the next call continues this run instead of starting another.
    if (!simulation_ || running_) {
      // The simulation starts a run of its own in the Scope: three traces, their own clock.
      ++run_;
      skipped_.store(0);
      simulation_ = true;
      running_ = false;
      simulatedScan_ = 0;
      shape_ = RunShape{};
      shape_.ChannelCount = 3;
      shape_.ScanRate = kSimulationRate;
      shapeRef_ = std::make_shared<const RunShape>(shape_);
    }
    if (free_.empty()) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    slot = std::move(free_.back());
    free_.pop_back();
  }
  static thread_local std::minstd_rand generator;
  auto noise = [] { return static_cast<double>(generator() % 1000) * 0.001; };
  slot->volts.resize(static_cast<size_t>(kSimulationBlock) * 3);
  double x = 0.0;
  for (size_t i = 0; i < static_cast<size_t>(kSimulationBlock); ++i) {
    // Three values per scan, interleaved as in a real frame. The sines restart at x = 0 in each
    // block, although the scan numbers run on.
    slot->volts[3 * i] = noise() + 6 * std::sin(3 * x);
    slot->volts[3 * i + 1] = noise() + 6 * std::sin(3 * x);
    slot->volts[3 * i + 2] = noise() + 6 * std::sin(4 * x);
    x += 0.029090909;
  }
  slot->scans = kSimulationBlock;
  slot->events.clear();
  std::lock_guard lock(queueMutex_);
  // The scan number advances only for a block that is queued, so one skipped for want of a slot
  // leaves no gap in the history. Number and run tag are set under one lock and so belong
  // together.
  slot->firstScan = slot->runScan = simulatedScan_;
  slot->timeNs = 0;
  simulatedScan_ += kSimulationBlock;
  slot->run = run_;
  slot->shape = shapeRef_;
  slot->simulation = true;
  full_.push_back(std::move(slot));
  wake_.notify_one();
}

// Hands frames from the queue to the history in order of arrival. queueMutex_ covers the hand-over
// and dataMutex_ what the window reads; the loop never holds both, so a slow read by the window
// does not block Offer.
void ScopeFeed::Loop() {
  pthread_setname_np(pthread_self(), "kx-scope");  // so top -H and /proc tell it from the window's
  for (;;) {
    std::unique_ptr<Slot> slot;
    RunShape shape;
    bool simulation = false;
    {
      std::unique_lock lock(queueMutex_);
      wake_.wait(lock, [this] { return quit_ || dropHistory_ || !full_.empty(); });
      // Quitting comes before all other work: frames still queued are left untaken, which keeps
      // the destructor's join short.
      if (quit_) return;
      if (dropHistory_) {
        dropHistory_ = false;
        // Frames still queued belong to the closed Scope.
        while (!full_.empty()) {
          free_.push_back(std::move(full_.front()));
          full_.pop_front();
        }
        // Released before dataMutex_ is taken, or a caller of Offer could end up waiting for the
        // window.
        lock.unlock();
        std::lock_guard data(dataMutex_);
        history_ = ScopeHistory{};
        events_.clear();
        spectra_.clear();
        spectrumDirty_ = true;
        // Forgetting the shown run sends the next frame through NewRun even if it belongs to the
        // same run, which sizes the emptied history again.
        shownRun_ = 0;
        eventsFrom_ = 0;
        ++restarts_;
        continue;
      }
      slot = std::move(full_.front());
      full_.pop_front();
    }
    // Read without dataMutex_ because this thread alone writes shownRun_.
    if (slot->run != shownRun_) {
      shape = *slot->shape;
      simulation = slot->simulation;
    }
    {
      std::lock_guard data(dataMutex_);
      if (slot->run != shownRun_) NewRun(shape, slot->run, simulation);
    }
    Take(*slot);
    // Counts each frame handled, including those that Take turned away.
    taken_.fetch_add(1);
    std::lock_guard lock(queueMutex_);
    free_.push_back(std::move(slot));
  }
}

// Called with dataMutex_ held. Ends either with a history sized for the run or with an empty one
// and the reason in problem_; Take then ignores the run's frames.
void ScopeFeed::NewRun(const RunShape& shape, uint64_t run, bool simulation) {
  shownRun_ = run;
  shownSimulation_ = simulation;
  shownReplay_ = !simulation && !shape.Replayed.empty();
  names_ = simulation ? std::vector<std::string>{"Sim 1", "Sim 2", "Sim 3"} : ChannelNames(shape);
  problem_.clear();
  bool shaped = false;
  try {
    shaped = history_.Reset(shape.ChannelCount, shape.ScanRate);
    // A rate over the limit is named first, whatever the channel count: 9 channels at 200000
    // scans/s report the rate, 9 channels at 1000 report the channel range.
    if (!shaped)
      problem_ = shape.ScanRate > kScopeMaxScanRate
                     ? "the Scope shows at most 100000 scans/s; this run has " + FormatRate(shape.ScanRate)
                     : "the Scope shows runs of 1 to 8 channels at a rate above 0";
  } catch (const std::bad_alloc&) {
    problem_ = "there is no memory for 60 s of this run";
  }
  if (!shaped) history_ = ScopeHistory{};
  events_.clear();
  eventsFrom_ = 0;
  ++restarts_;
  frames_ = 0;
  // Filter coefficients depend on the scan rate and filter state on the channel count, so neither
  // carries over. Take rebuilds them before it uses the run's first frame.
  filtersDirty_ = true;
  spectrumDirty_ = true;
}

void ScopeFeed::ApplyFilters() {
  filtersDirty_ = false;
  std::string why;
  // Settings were checked when set; a run at another rate may not take them, and then shows
  // its frames unfiltered rather than filtered by a design for another rate.
  filterProblem_.clear();
  // A 60 Hz notch with 40 harmonics reaches 2400 Hz: fine at 34375 scans/s, refused at 4000, where
  // Nyquist is 2000 Hz.
  if (!filters_.Configure(history_.ScanRate(), history_.Channels(), filterSettings_, why)) {
    filterProblem_ = why;
    // Needed because a refused Configure leaves the earlier design in force. Default settings have
    // both filters off, which leaves no sections to run.
    filters_.Configure(history_.ScanRate(), history_.Channels(), DisplayFilters::Settings{}, why);
  }
}

void ScopeFeed::ApplySpectrum() {
  spectrumDirty_ = false;
  spectra_.clear();
  Spectrum::Settings settings = spectrumSettings_;
  settings.sampleRate = history_.ScanRate();
  // With no spectra, Take feeds none and SpectrumOf returns false, so settings that do not suit
  // this rate show no spectrum.
  if (!Spectrum::check(settings).empty()) return;
  for (int c = 0; c < history_.Channels(); ++c) spectra_.emplace_back(settings);
}

// Works in three steps: settle filters and spectra under dataMutex_, filter the slot's own copy
// without it, then lock again to publish. The window can therefore read the history while the
// filters run.
void ScopeFeed::Take(Slot& slot) {
  const size_t values = slot.volts.size();
  // The filters and the spectrum run outside the window's lock; only this thread changes them.
  bool filtering;
  int channels;
  {
    std::lock_guard data(dataMutex_);
    if (history_.Channels() == 0) return;  // a shape the history cannot hold
    channels = history_.Channels();
    // The frame must match the history's channel count, or the interleaved values would land in
    // the wrong channels: 100 scans of 8 channels need exactly 800 values.
    if (values != static_cast<size_t>(slot.scans) * static_cast<size_t>(channels)) return;
    // A jump in the file (a seek) or a gap: the filters' past belongs elsewhere.
    if (!history_.Empty() && slot.firstScan != history_.EndScan()) filters_.Reset();
    if (filtersDirty_) ApplyFilters();
    // While the spectrum is off the flag stays set, so the spectra are built at the first frame
    // after it is turned on.
    if (spectrumDirty_ && spectrumOn_.load()) ApplySpectrum();
    filtering = filters_.Active();
  }
  if (filtering) filters_.Process(slot.volts.data(), slot.scans);
  const bool spectrum = spectrumOn_.load();
  std::lock_guard data(dataMutex_);
  // The spectrum sees the filtered values. Starting at c and stepping by channels picks one
  // channel: channel 2 of 8 reads values 2, 10, 18.
  if (spectrum)
    for (size_t c = 0; c < spectra_.size(); ++c)
      spectra_[c].feed(slot.volts.data() + c, static_cast<size_t>(slot.scans), static_cast<size_t>(channels));
  // A frame before the newest kept scan starts the history over (a new run, a seek backwards).
  if (slot.firstScan < history_.EndScan()) {
    // Kept events would have later scans than those about to be added, and the binary searches in
    // Events and VisitEvents need ascending order.
    events_.clear();
    eventsFrom_ = 0;
    ++restarts_;
  }
  history_.Append(slot.firstScan, slot.volts);
  ++frames_;
  newestTimeNs_ = slot.timeNs;
  const int64_t shift = slot.firstScan - slot.runScan;  // run scans to history scans
  for (FrameEvent e : slot.events) {
    e.Scan += shift;
    events_.push_back(std::move(e));
  }
  const int64_t oldest = history_.OldestScan();
  while (!events_.empty() && (events_.size() > kMaxEvents || events_.front().Scan < oldest)) {
    // An event dropped for number alone still lies in the visible history, so eventsFrom_ marks
    // where the list is complete again: dropping one at scan 500 gives 501. One that aged out
    // needs no mark.
    if (events_.front().Scan >= oldest) eventsFrom_ = std::max(eventsFrom_, events_.front().Scan + 1);
    events_.pop_front();
  }
}

bool ScopeFeed::SetFilters(const DisplayFilters::Settings& settings, std::string& why) {
  double rate;
  {
    std::lock_guard data(dataMutex_);
    rate = history_.ScanRate() > 0 ? history_.ScanRate() : 34375.0;
  }
  // A throwaway object does the check, since filters_ belongs to the feed thread and may be
  // running now. One channel is enough, as the design depends only on the rate.
  DisplayFilters check;
  if (!check.Configure(rate, 1, settings, why)) return false;
  std::lock_guard data(dataMutex_);
  filterSettings_ = settings;
  // Takes effect at the next frame; scans already in the history stay as they were filtered.
  filtersDirty_ = true;
  return true;
}

DisplayFilters::Settings ScopeFeed::Filters() const {
  std::lock_guard data(dataMutex_);
  return filterSettings_;
}

bool ScopeFeed::FiltersOn() const {
  std::lock_guard data(dataMutex_);
  // Tells what was asked for, even when the current run refused it; View::filtersOn is true only
  // if the design was also accepted.
  return filterSettings_.Notch.On || filterSettings_.BandPass.On;
}

bool ScopeFeed::SetSpectrum(const Spectrum::Settings& settings, std::string& why) {
  std::lock_guard data(dataMutex_);
  Spectrum::Settings checked = settings;
  checked.sampleRate = history_.ScanRate() > 0 ? history_.ScanRate() : 34375.0;
  why = Spectrum::check(checked);
  if (!why.empty()) return false;
  // Stored as given, without the rate used for the check, because ApplySpectrum fills in the rate
  // of the run it builds for.
  spectrumSettings_ = settings;
  spectrumDirty_ = true;
  return true;
}

ScopeFeed::View ScopeFeed::Look() const {
  View view;
  {
    std::lock_guard lock(queueMutex_);
    // The two locks are taken one after the other, so running can be slightly older than the rest
    // of the view.
    view.running = running_;
  }
  std::lock_guard data(dataMutex_);
  view.run = shownRun_;
  view.simulation = shownSimulation_;
  view.replay = shownReplay_;
  view.names = names_;
  view.scanRate = history_.ScanRate();
  view.oldestScan = history_.OldestScan();
  view.endScan = history_.EndScan();
  view.frames = frames_;
  view.newestTimeNs = newestTimeNs_;
  view.restarts = restarts_;
  view.eventsFrom = eventsFrom_;
  view.skipped = skipped_.load();
  view.filterProblem = filterProblem_;
  view.problem = problem_;
  view.filtersOn = (filterSettings_.Notch.On || filterSettings_.BandPass.On) && filterProblem_.empty();
  return view;
}

bool ScopeFeed::Columns(int channel, const ColumnLayout& layout, std::span<ColumnRange> out) const {
  std::lock_guard data(dataMutex_);
  return history_.Columns(channel, layout, out);
}

std::vector<float> ScopeFeed::ValuesAt(int64_t scan) const {
  std::lock_guard data(dataMutex_);
  std::vector<float> values;
  // The history may have moved on since the caller's last Look, so a scan outside it gives an
  // empty list.
  if (scan < history_.OldestScan() || scan >= history_.EndScan()) return values;
  ColumnRange one;
  const ColumnLayout layout{scan, 1, 1, true};
  for (int c = 0; c < history_.Channels(); ++c) {
    if (!history_.Columns(c, layout, std::span<ColumnRange>(&one, 1))) return {};
    // The column spans a single scan, so its minimum is the sample itself.
    values.push_back(one.min);
  }
  return values;
}

std::vector<FrameEvent> ScopeFeed::Events(int64_t firstScan, int64_t endScan) const {
  std::lock_guard data(dataMutex_);
  std::vector<FrameEvent> out;
  auto from = std::lower_bound(events_.begin(), events_.end(), firstScan,
                               [](const FrameEvent& e, int64_t scan) { return e.Scan < scan; });
  // The end is exclusive: with events at 10, 20, 20 and 30, the range 20 to 30 returns both at 20
  // and not the one at 30.
  for (; from != events_.end() && from->Scan < endScan; ++from) out.push_back(*from);
  return out;
}

void ScopeFeed::VisitEvents(int64_t firstScan, int64_t endScan,
                            const std::function<void(const FrameEvent&)>& visit) const {
  std::lock_guard data(dataMutex_);
  auto from = std::lower_bound(events_.begin(), events_.end(), firstScan,
                               [](const FrameEvent& e, int64_t scan) { return e.Scan < scan; });
  // The callback runs with dataMutex_ held, which spares a copy but holds up the feed thread. It
  // should be brief, must not call methods here that take that lock, and may not keep the
  // reference, since Take discards old events.
  for (; from != events_.end() && from->Scan < endScan; ++from) visit(*from);
}

bool ScopeFeed::SpectrumOf(int channel, double mainsHz, size_t harmonics, SpectrumView& out) const {
  std::lock_guard data(dataMutex_);
  // Also covers a spectrum that is not built, where spectra_ is empty. On each false return, out
  // is left untouched.
  if (channel < 0 || static_cast<size_t>(channel) >= spectra_.size()) return false;
  const Spectrum& s = spectra_[static_cast<size_t>(channel)];
  if (!s.ready()) return false;
  out.settings = s.settings();
  out.binWidth = s.binWidth();
  out.segments = s.segments();
  s.asd(out.asd);
  out.peak = s.peak();
  out.mains = s.mains(mainsHz, harmonics);
  return true;
}
