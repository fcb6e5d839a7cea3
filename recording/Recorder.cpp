#include "Recorder.h"

#include <pthread.h>

#include <algorithm>

#include "EventsFile.h"
#include "RecordFile.h"

std::vector<std::string> ReportLines(const RecordingReport& r) {
  std::vector<std::string> lines;
  if (!r.Ran) return lines;
  if (!r.Path.empty())
    lines.push_back("Recorded " + std::to_string(r.FramesWritten) + " frames to " + r.Path);
  if (r.FramesLost > 0) lines.push_back("Recording lost " + std::to_string(r.FramesLost) + " frames");
  if (!r.Failure.empty()) lines.push_back("Recording failed: " + r.Failure);
  return lines;
}

Recorder::Recorder(Options options)
    : QueuedFrameTap(options.QueueSeconds), options_(std::move(options)) {
  if (!options_.OpenSink) {
    const std::string path = options_.Path;
    options_.OpenSink = [path](const RunShape& run, std::string& error) {
      return OpenRecordFile(path, run, error);
    };
  }
}

Recorder::~Recorder() { EndRun(""); }

void Recorder::Begun(const RunShape&) {
  failure_.clear();
  path_.clear();
  {
    std::lock_guard lock(pathMutex_);
    failureShown_.clear();
  }
  written_.store(0);
  bytes_.store(0);
  unwritten_.store(0);
  writer_ = std::thread([this] { WriterMain(); });
}

std::vector<std::string> Recorder::Finished(const std::string&) {
  writer_.join();
  report_ = {};
  report_.Ran = true;
  report_.Path = path_;
  report_.FramesWritten = written_.load();
  report_.FramesLost = Offered() - report_.FramesWritten;
  report_.Failure = failure_;
  return ReportLines(report_);
}

RunStatus::Recording Recorder::Progress() const {
  RunStatus::Recording s;
  s.Bytes = bytes_.load();
  s.FramesWritten = written_.load();
  s.FramesLost = Dropped() + unwritten_.load();
  std::lock_guard lock(pathMutex_);
  s.Path = openPath_;
  s.Failure = failureShown_;
  s.FileOpen = !s.Path.empty();  // a file is open exactly while its path is published
  return s;
}

void Recorder::WriterMain() {
  using Clock = std::chrono::steady_clock;
  pthread_setname_np(pthread_self(), "kx-recorder");  // so top -H and /proc show it by name
  Run run;
  Look(run);
  RunShape shape = run.Shape;
  if (shape.Started == std::chrono::system_clock::time_point{}) shape.Started = std::chrono::system_clock::now();
  std::string error;
  std::unique_ptr<FrameSink> sink = options_.OpenSink(shape, error);
  // The first failure of the run is the one reported: at once through Options::Failed, in
  // Progress(), and in the end lines.
  auto fail = [this](const std::string& reason) {
    if (!failure_.empty()) return;
    failure_ = reason;
    {
      std::lock_guard lock(pathMutex_);
      failureShown_ = reason;
    }
    if (options_.Failed) options_.Failed(reason);
  };
  if (sink) {
    path_ = sink->Path();
    bytes_.store(sink->Size());
    {
      std::lock_guard lock(pathMutex_);
      openPath_ = path_;
    }
  } else {
    fail(error);
  }
  // Its events beside it; a file whose events cannot be written keeps recording its samples.
  EventsFile events;
  bool eventsHealthy = sink != nullptr && options_.WriteEvents && events.Create(path_ + kEventsFileSuffix);
  if (sink && options_.WriteEvents && !eventsHealthy) fail(events.Error());
  bool healthy = sink != nullptr;
  bool dirty = false;  // written since the last header update
  Clock::time_point lastFlush = Clock::now();
  // The header is brought up to date at least every HeaderInterval while data comes in, so a
  // killed program leaves a file that reads back to less than that before its end.
  auto flushIfDue = [&] {
    if (!healthy || !dirty || Clock::now() - lastFlush < options_.HeaderInterval) return;
    if (!sink->Flush()) {
      fail(sink->Error());
      healthy = false;
    }
    lastFlush = Clock::now();
    dirty = false;
  };

  FrameQueue& queue = Frames();
  for (;;) {
    Look(run);  // before draining: every frame queued before EndRun is then drained below
    while (const FrameSlot* slot = queue.Front()) {
      if (healthy) {
        if (sink->Write(slot->FirstScan, slot->Volts.get(), slot->Scans)) {
          written_.fetch_add(1);
          dirty = true;
          if (eventsHealthy && !events.Append(slot->Events)) {
            eventsHealthy = false;
            fail(events.Error());
          }
        } else {
          fail(sink->Error());
          healthy = false;  // the rest of the run is counted as lost
          unwritten_.fetch_add(1, std::memory_order_relaxed);
        }
        bytes_.store(sink->Size());
      } else {
        unwritten_.fetch_add(1, std::memory_order_relaxed);
      }
      queue.Pop();
      flushIfDue();
    }
    if (run.Ending) break;
    std::chrono::milliseconds timeout{-1};
    if (healthy && dirty) {
      const auto due = lastFlush + options_.HeaderInterval - Clock::now();
      timeout = std::max(std::chrono::milliseconds(0),
                         std::chrono::ceil<std::chrono::milliseconds>(due));
    }
    if (timeout.count() < 0) {
      queue.Wait();
    } else {
      queue.WaitFor(timeout);
    }
    flushIfDue();
  }

  if (sink) {
    const bool closed = sink->Close();
    if (!closed) fail(sink->Error());
    bytes_.store(sink->Size());
  }
  if (!events.Close() && eventsHealthy) fail(events.Error());
  {
    std::lock_guard lock(pathMutex_);
    openPath_.clear();
  }
  Drained(run.Sequence);
}
