#include "Recorder.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "RecordFile.h"

namespace {

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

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
    : options_(std::move(options)) {
  if (!options_.OpenSink) {
    const std::string path = options_.Path;
    options_.OpenSink = [path](const RecordingRun& run, std::string& error) {
      return OpenRecordFile(path, run, error);
    };
  }
}

Recorder::~Recorder() {
  if (RunOpen()) EndRun();
}

void Recorder::BeginRun(const RecordingRun& given) {
  if (RunOpen()) EndRun();  // a run that was never ended (its worker failed) ends here
  RecordingRun run = given;
  if (run.StartedUtc.empty()) run.StartedUtc = UtcNow();
  queue_.Begin(options_.QueueSeconds, run.ScanRate, run.ScansPerFrame, run.ChannelCount);
  ending_.store(false);
  failure_.clear();
  path_.clear();
  written_.store(0);
  bytes_.store(0);
  lost_.store(0);
  writer_ = std::thread([this, run] { WriterMain(run); });
}

void Recorder::Offer(const double* volts, int32_t scans) {
  if (!RunOpen()) return;
  if (queue_.Copy(volts, scans) == nullptr) {  // full: dropped
    lost_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.Publish();
}

RecordingReport Recorder::EndRun() {
  RecordingReport report;
  if (!RunOpen()) return report;
  ending_.store(true, std::memory_order_release);
  queue_.Wake();
  writer_.join();
  report.Ran = true;
  report.Path = path_;
  report.FramesWritten = written_.load();
  report.FramesLost = queue_.Offered() - report.FramesWritten;
  report.Failure = failure_;
  return report;
}

Recorder::Status Recorder::Progress() const {
  Status s;
  s.Bytes = bytes_.load();
  s.FramesWritten = written_.load();
  s.FramesLost = lost_.load();
  std::lock_guard lock(pathMutex_);
  s.Path = openPath_;
  s.Recording = !s.Path.empty();  // a file is open exactly while its path is published
  return s;
}

void Recorder::WriterMain(RecordingRun run) {
  using Clock = std::chrono::steady_clock;
  pthread_setname_np(pthread_self(), "kx-recorder");  // so top -H and /proc show it by name
  std::string error;
  std::unique_ptr<FrameSink> sink = options_.OpenSink(run, error);
  if (sink) {
    path_ = sink->Path();
    bytes_.store(sink->Size());
    {
      std::lock_guard lock(pathMutex_);
      openPath_ = path_;
    }
  } else {
    failure_ = error;
  }
  bool healthy = sink != nullptr;
  bool dirty = false;  // written since the last header update
  Clock::time_point lastFlush = Clock::now();
  // The header is brought up to date at least every HeaderInterval while data comes in, so a
  // killed program leaves a file that reads back to less than that before its end.
  auto flushIfDue = [&] {
    if (!healthy || !dirty || Clock::now() - lastFlush < options_.HeaderInterval) return;
    if (!sink->Flush()) {
      failure_ = sink->Error();
      healthy = false;
    }
    lastFlush = Clock::now();
    dirty = false;
  };

  for (;;) {
    // Read before draining: every frame queued before EndRun is then drained below.
    const bool ending = ending_.load(std::memory_order_acquire);
    while (const FrameSlot* slot = queue_.Front()) {
      if (healthy) {
        if (sink->Write(slot->FirstScan, slot->Volts.get(), slot->Scans)) {
          written_.fetch_add(1);
          dirty = true;
        } else {
          failure_ = sink->Error();
          healthy = false;  // the rest of the run is counted as lost
          lost_.fetch_add(1, std::memory_order_relaxed);
        }
        bytes_.store(sink->Size());
      } else {
        lost_.fetch_add(1, std::memory_order_relaxed);
      }
      queue_.Pop();
      flushIfDue();
    }
    if (ending) break;
    std::chrono::milliseconds timeout{-1};
    if (healthy && dirty) {
      const auto due = lastFlush + options_.HeaderInterval - Clock::now();
      timeout = std::max(std::chrono::milliseconds(0),
                         std::chrono::ceil<std::chrono::milliseconds>(due));
    }
    if (timeout.count() < 0) {
      queue_.Wait();
    } else {
      queue_.WaitFor(timeout);
    }
    flushIfDue();
  }

  if (sink) {
    const bool closed = sink->Close();
    if (!closed && failure_.empty()) failure_ = sink->Error();
    bytes_.store(sink->Size());
  }
  std::lock_guard lock(pathMutex_);
  openPath_.clear();
}
