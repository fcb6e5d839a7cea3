// SPDX-License-Identifier: GPL-3.0-or-later
#include "Recorder.h"

#include <pthread.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "EventsFile.h"
#include "FileIo.h"
#include "RecordFile.h"

namespace {

std::optional<uint64_t> FreeBytesIn(const std::string& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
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

Recorder::Recorder(Options options, const Clock& clock)
    : QueuedFrameTap(options.QueueSeconds), options_(std::move(options)), clock_(clock) {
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
  manifest_ = {};
  nextFrame_ = 0;
  scansWritten_ = 0;
  queueWarned_ = false;
  freeDisk_.store(-1);
  secondsLeft_.store(-1.0);
  {
    std::lock_guard lock(pathMutex_);
    failureShown_.clear();
  }
  written_.store(0);
  bytes_.store(0);
  unwritten_.store(0);
  writer_ = std::thread([this] { WriterMain(); });
}

void Recorder::FrameQueued() {
  if (queueWarned_ || QueuePercent() < 50) return;
  queueWarned_ = true;
  if (options_.Warned) options_.Warned("Recording is falling behind: queue 50 % full");
}

void Recorder::Lose(uint64_t first, uint64_t count, const char* cause) {
  if (count == 0) return;
  if (!manifest_.Lost.empty()) {
    LostFrames& last = manifest_.Lost.back();
    if (last.Cause == cause && last.First + last.Count == first) {
      last.Count += count;
      return;
    }
  }
  manifest_.Lost.push_back({first, count, cause});
}

std::vector<std::string> Recorder::Finished(const std::string&) {
  writer_.join();
  // The manifest's last word: what the run gave, what the file holds and what it lacks.
  if (!manifest_.File.empty() && options_.Companions) {
    manifest_.FramesTaken = Offered();
    if (manifest_.FramesTaken > nextFrame_) Lose(nextFrame_, manifest_.FramesTaken - nextFrame_, "queue full");
    manifest_.Failure = failure_;
    manifest_.State = failure_.empty() ? "complete" : "failed";
    manifest_.Ended = IsoUtc(std::chrono::system_clock::now());
    std::string why;
    if (!WriteFileAtomically(path_ + kManifestSuffix, ManifestJson(manifest_), why) && failure_.empty()) failure_ = why;
  }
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
  s.QueuePercent = QueuePercent();
  if (const int64_t free = freeDisk_.load(); free >= 0) s.FreeDiskBytes = static_cast<uint64_t>(free);
  if (const double left = secondsLeft_.load(); left >= 0) s.SecondsLeft = left;
  std::lock_guard lock(pathMutex_);
  s.Path = openPath_;
  s.Failure = failureShown_;
  s.FileOpen = !s.Path.empty();  // a file is open exactly while its path is published
  return s;
}

void Recorder::WriterMain() {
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
  bool eventsHealthy = sink != nullptr && options_.Companions && events.Create(path_ + kEventsFileSuffix);
  if (sink && options_.Companions && !eventsHealthy) fail(events.Error());
  // Its manifest, "recording" until the run's end replaces it.
  if (sink) {
    manifest_.File = std::filesystem::path(path_).filename().string();
    manifest_.Format = RecordTargetFor(path_).Format == RecordFormat::Csv ? "csv" : "wav";
    manifest_.Shape = shape;
    if (eventsHealthy) manifest_.EventsFile = manifest_.File + kEventsFileSuffix;
    manifest_.State = "recording";
    manifest_.Sha256 = sink->DataSha256();
    std::string why;
    if (options_.Companions && !WriteFileAtomically(path_ + kManifestSuffix, ManifestJson(manifest_), why)) fail(why);
  }
  double effectiveRate = NAN;  // the last frame's, as the tap list worked it out
  bool healthy = sink != nullptr;
  bool dirty = false;  // written since the last header update
  Clock::time_point lastFlush = clock_.Now();
  // The header is brought up to date at least every HeaderInterval while data comes in, so a
  // killed program leaves a file that reads back to less than that before its end.
  // Room left where the file grows, looked at with each header update; told once when it is
  // less than ten minutes at the rate the file has grown since it was opened.
  const Clock::time_point opened = clock_.Now();
  const std::string folder = std::filesystem::path(path_).parent_path().empty() ? "." : std::filesystem::path(path_).parent_path().string();
  bool diskWarned = false;
  auto checkDisk = [&] {
    if (!sink) return;
    const std::optional<uint64_t> room = options_.FreeDiskBytes ? options_.FreeDiskBytes(folder) : FreeBytesIn(folder);
    if (!room) return;
    const uint64_t free = *room;
    freeDisk_.store(static_cast<int64_t>(free));
    const double seconds = std::chrono::duration<double>(clock_.Now() - opened).count();
    const double rate = seconds > 1.0 ? static_cast<double>(bytes_.load()) / seconds : 0.0;
    if (rate <= 0) return;
    const double left = static_cast<double>(free) / rate;
    secondsLeft_.store(left);
    if (!diskWarned && left < 600.0) {
      diskWarned = true;
      if (options_.Warned) options_.Warned("Disk space for about " + std::to_string(static_cast<int>(left / 60.0 + 0.5)) +
                                           " minutes of recording left");
    }
  };
  auto flushIfDue = [&] {
    if (!healthy || !dirty || clock_.Now() - lastFlush < options_.HeaderInterval) return;
    if (!sink->Flush()) {
      fail(sink->Error());
      healthy = false;
    }
    // The events of what the file now reads back to.
    if (eventsHealthy && !events.Flush()) {
      eventsHealthy = false;
      fail(events.Error());
    }
    checkDisk();
    lastFlush = clock_.Now();
    dirty = false;
  };

  FrameQueue& queue = Frames();
  for (;;) {
    Look(run);  // before draining: every frame queued before EndRun is then drained below
    while (const FrameSlot* slot = queue.Front()) {
      if (slot->Frame > nextFrame_) Lose(nextFrame_, slot->Frame - nextFrame_, "queue full");
      nextFrame_ = slot->Frame + 1;
      effectiveRate = slot->EffectiveRate;
      if (!healthy) Lose(slot->Frame, 1, sink ? "write failed" : "no file");
      if (healthy) {
        if (sink->Write(slot->FirstScan, slot->Volts.get(), slot->Scans)) {
          written_.fetch_add(1);
          scansWritten_ += static_cast<uint64_t>(slot->Scans);
          dirty = true;
          if (eventsHealthy && !events.Append(slot->Events)) {
            eventsHealthy = false;
            fail(events.Error());
          }
        } else {
          fail(sink->Error());
          healthy = false;  // the rest of the run is counted as lost
          unwritten_.fetch_add(1, std::memory_order_relaxed);
          Lose(slot->Frame, 1, "write failed");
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
      const auto due = lastFlush + options_.HeaderInterval - clock_.Now();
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
  if (sink) {
    manifest_.EndReason = run.EndReason.empty() ? "Stop" : run.EndReason;
    manifest_.Bytes = sink->Size();
    manifest_.Sha256 = sink->DataSha256();
    manifest_.Events = events.Rows();
    manifest_.FramesWritten = written_.load();
    manifest_.ScansWritten = scansWritten_;
    if (manifest_.Format == "wav") manifest_.SampleFormat = "32-bit float";
    manifest_.Layout = sink->Layout();
    if (!std::isnan(effectiveRate)) manifest_.EffectiveRate = effectiveRate;
  }
  {
    std::lock_guard lock(pathMutex_);
    openPath_.clear();
  }
  Drained(run.Sequence);
}
