// SPDX-License-Identifier: GPL-3.0-or-later
// What stands between the run's frames and the Scope window: a viewer of every run (see
// FrameViewer) with a thread of its own that keeps the history, runs the display filters and
// the spectrum, and keeps the events, so that the window only asks and draws.
//
// Hand-off. Offer copies a frame into one of a few preallocated slots and returns: it never
// waits for the feed's thread, let alone the window. With every slot taken (the thread or the
// machine too busy) the frame is skipped and counted (Skipped), and shows as a gap in the
// history. The window asks under a short lock of its own; a slow window only redraws less
// often and never costs the history a frame.
//
// What is kept is what the Scope shows: with a display filter on, the history and the spectrum
// hold the filtered signal from the moment it was set (the board's data, recorded and
// streamed, never passes through here). A setting changed takes effect at the next frame.
//
// Time. A board's frames keep their scan in the run; a replay's take their scan in the file,
// so the time axis reads the file's time and a seek backwards starts the history over.
//
// Plain C++ (no Qt): the window, its tests and a benchmark use it alike.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "DisplayFilters.h"
#include "FrameViewer.h"
#include "ScopeHistory.h"
#include "Spectrum.h"

class ScopeFeed final : public FrameViewer {
 public:
  // Frames in flight between Offer and the thread: about 0.9 s of a board's frames.
  static constexpr int kSlots = 32;
  // Events kept for the time axis: the newest, at most this many (and only while their scan is
  // in the history).
  static constexpr size_t kMaxEvents = 20000;

  ScopeFeed();
  ~ScopeFeed() override;
  ScopeFeed(const ScopeFeed&) = delete;
  ScopeFeed& operator=(const ScopeFeed&) = delete;

  // The Scope opens (true) or closes (false). Closing lets the history's memory go; opening in
  // the middle of a run starts with that run's next frame. Any thread.
  void Watch(bool on);

  // FrameViewer, from the run's producer.
  bool Watching() const override { return watching_.load(std::memory_order_acquire); }
  void BeginRun(const RunShape& run) override;
  void Offer(const TapFrame& frame) override;
  void EndRun() override;

  // The simulation's step (no board): one block of its three simulated traces, made here as
  // the main window's charts make theirs (kSimulationBlock points, 6 sin(3x) twice and
  // 6 sin(4x), each with its own noise) and shown as three channels at kSimulationRate.
  static constexpr int kSimulationBlock = 2048;
  static constexpr double kSimulationRate = kSimulationBlock / 0.030;  // a block every 30 ms
  void OfferSimulated();

  // Display filters and spectrum. SetFilters checks the settings against the run's rate (or
  // the board's 34375 scans/s before any run) and refuses with why, changing nothing.
  bool SetFilters(const DisplayFilters::Settings& settings, std::string& why);
  DisplayFilters::Settings Filters() const;
  bool FiltersOn() const;
  // The spectrum is worked out only while asked for (its view shows). Settings' sampleRate is
  // the run's, whatever is given. SetSpectrum refuses unusable settings with why.
  bool SetSpectrum(const Spectrum::Settings& settings, std::string& why);
  void SpectrumOn(bool on) { spectrumOn_.store(on); }

  // What the window draws from, all from any thread.
  struct View {
    uint64_t run = 0;             // runs seen since the feed was made, 0 before any
    bool simulation = false;      // the simulation's traces, not a run's
    bool replay = false;          // a replayed file's frames: scans count from the file's start
    bool running = false;         // a run on a board or a replay is offering frames
    std::vector<std::string> names;  // each channel's, "AI0".."AI7" (a replay: the file's)
    double scanRate = 0;          // scans per second of the history
    int64_t oldestScan = 0;       // the history holds [oldestScan, endScan)
    int64_t endScan = 0;
    uint64_t frames = 0;          // frames kept this run
    uint64_t skipped = 0;         // frames skipped this run (no slot free)
    int64_t newestTimeNs = 0;     // when the newest kept frame was taken (its time_ns), 0: none
    // Counts each time the history started over (a run, a seek backwards, the Scope closed):
    // what was drawn from it before may be gone even where the scans' numbers come again.
    uint64_t restarts = 0;
    // Events are kept whole from this scan on: older ones may have been let go for the newest
    // kMaxEvents while their scans are still kept.
    int64_t eventsFrom = 0;
    bool filtersOn = false;       // a display filter is set and filters this run
    std::string filterProblem;    // why the filters set cannot filter this run ("" if they can)
    std::string problem;          // why this run cannot be shown at all ("" if it can)
  };
  View Look() const;
  // Holds the history still while the caller asks it several times for one picture (every
  // channel at the same newest scan); the feed's thread waits meanwhile, the producer never.
  // The calls below must then go through the `Held` ones.
  std::unique_lock<std::mutex> Hold() const { return std::unique_lock(dataMutex_); }
  const ScopeHistory& HeldHistory(const std::unique_lock<std::mutex>&) const { return history_; }
  // One min/max per column of `channel` under `layout` (see ScopeHistory::Columns).
  bool Columns(int channel, const ColumnLayout& layout, std::span<ColumnRange> out) const;
  // The values of each channel at `scan` (the cursor's readout): empty when it is not kept.
  std::vector<float> ValuesAt(int64_t scan) const;
  // The kept events with a scan in [firstScan, endScan), oldest first.
  std::vector<FrameEvent> Events(int64_t firstScan, int64_t endScan) const;
  // The same, each handed to `visit` in place (no copy: a minute holds 20000), under the feed's
  // lock: `visit` must not call the feed.
  void VisitEvents(int64_t firstScan, int64_t endScan, const std::function<void(const FrameEvent&)>& visit) const;

  struct SpectrumView {
    Spectrum::Settings settings;
    double binWidth = 0;
    size_t segments = 0;
    std::vector<float> asd;  // V/sqrt(Hz), bins from DC to Nyquist
    std::optional<Spectrum::Tone> peak;
    std::vector<Spectrum::Tone> mains;
  };
  // `channel`'s averaged spectrum with its peak and the mains readout (fundamental 50 or 60 Hz,
  // up to `harmonics`); false before a segment is in or for a channel out of range.
  bool SpectrumOf(int channel, double mainsHz, size_t harmonics, SpectrumView& out) const;

  // Frames taken by the thread so far (for tests waiting on the feed).
  uint64_t Taken() const { return taken_.load(); }

 private:
  struct Slot {
    std::vector<double> volts;
    int32_t scans = 0;
    int64_t firstScan = 0;   // where the history puts it
    int64_t runScan = 0;     // the frame's first scan in the run (events count from there)
    int64_t timeNs = 0;      // when it was taken; 0 for the simulation's
    uint64_t run = 0;
    // The shape of the run it belongs to: frames still queued when the next run begins are
    // shown with their own run's channels and rate.
    std::shared_ptr<const RunShape> shape;
    bool simulation = false;
    std::vector<FrameEvent> events;
  };
  void Loop();
  void Take(Slot& slot);
  void NewRun(const RunShape& shape, uint64_t run, bool simulation);
  void ApplyFilters();
  void ApplySpectrum();

  std::atomic<bool> watching_{false};
  std::atomic<bool> spectrumOn_{false};
  std::atomic<uint64_t> taken_{0};

  // The producer's side and the hand-off, under queueMutex_.
  mutable std::mutex queueMutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool dropHistory_ = false;              // Watch(false) came: the thread lets the history go
  std::vector<std::unique_ptr<Slot>> free_;
  std::deque<std::unique_ptr<Slot>> full_;
  RunShape shape_;                        // the run being offered
  std::shared_ptr<const RunShape> shapeRef_ = std::make_shared<const RunShape>();  // the same, for its slots
  uint64_t run_ = 0;
  bool running_ = false;
  bool simulation_ = false;
  int64_t simulatedScan_ = 0;
  std::atomic<uint64_t> skipped_{0};  // this run's

  // The thread's side, under dataMutex_ (the window asks under it too).
  mutable std::mutex dataMutex_;
  uint64_t shownRun_ = 0;
  bool shownSimulation_ = false;
  bool shownReplay_ = false;
  std::vector<std::string> names_;
  ScopeHistory history_;
  std::deque<FrameEvent> events_;  // scans in the history's numbering
  uint64_t frames_ = 0;
  int64_t newestTimeNs_ = 0;
  uint64_t restarts_ = 0;
  int64_t eventsFrom_ = 0;
  DisplayFilters filters_;
  DisplayFilters::Settings filterSettings_;
  bool filtersDirty_ = false;
  std::string filterProblem_;
  std::string problem_;
  Spectrum::Settings spectrumSettings_;
  bool spectrumDirty_ = true;
  std::vector<Spectrum> spectra_;
  std::vector<double> scratch_;

  std::thread thread_;  // last: starts once everything above is made
};
