// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "FrameSink.h"
#include "Manifest.h"
#include "QueuedFrameTap.h"

// The log line of a run without a board, once per such run.
inline constexpr const char* kSimulationNotRecorded =
    "Recording needs a board: the simulation is not recorded";

// What one recorded run came to.
struct RecordingReport {
  bool Ran = false;            // a run was recorded (BeginRun came)
  std::string Path;            // the file written; empty when none could be created
  uint64_t FramesWritten = 0;  // whole frames in the file
  uint64_t FramesLost = 0;     // frames handed over that did not reach the file
  std::string Failure;         // why the file could not be created or written; empty if fine
};

// The log lines of a report, in order: "Recorded ...", "Recording lost ...",
// "Recording failed: ...". None when no run was recorded.
std::vector<std::string> ReportLines(const RecordingReport& report);

// A frame tap that records each run's frames to a file of its own, on a writer thread of its
// own (named kx-recorder) that lives as long as the run and owns the file. Frames the queue
// has no room for, and those after a write failed, are lost and counted.
class Recorder : public QueuedFrameTap {
 public:
  struct Options {
    std::string Path;                                   // see RecordTargetFor
    double QueueSeconds = 4.0;                          // room in the queue, in seconds of data
    std::chrono::milliseconds HeaderInterval{500};      // header updates at least this often
    SinkFactory OpenSink;                               // default: OpenRecordFile(Path, ...)
    // Beside each file, its events (EventsFile.h) and its manifest (Manifest.h).
    bool Companions = true;
    // Called on the writer thread the moment the run's first failure comes (the file cannot
    // be created or written, a size limit, a full disk), with its reason; the run goes on.
    std::function<void(const std::string& reason)> Failed;
    // Called at most once each per run, with the line to log, when the writer falls behind
    // (its queue half full; on the producer thread) or the disk has room for less than ten
    // more minutes of the recording (on the writer thread).
    std::function<void(const std::string& line)> Warned;
    // Bytes free for the file in `folder`, or nothing when unknown. Default: statvfs.
    std::function<std::optional<uint64_t>(const std::string& folder)> FreeDiskBytes;
  };

  // `clock` times the header updates and the disk's rate of filling; it outlives the recorder.
  explicit Recorder(Options options, const Clock& clock = Clock::Steady());
  ~Recorder() override;  // ends a run still open, as EndRun would
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const char* Name() const override { return "recording"; }
  std::vector<std::string> SimulationRan() override { return {kSimulationNotRecorded}; }
  void AddTo(RunStatus& status) const override { status.Recorder = Progress(); }

  // The current or last run so far. Any thread.
  RunStatus::Recording Progress() const;
  // What the last run that ended came to. Producer thread.
  const RecordingReport& LastReport() const { return report_; }

 private:
  void Begun(const RunShape& run) override;
  void Notify() override { Frames().Wake(); }
  void FrameQueued() override;
  std::vector<std::string> Finished(const std::string& endReason) override;
  void WriterMain();

  Options options_;
  const Clock& clock_;
  std::thread writer_;
  RecordingReport report_;  // producer

  // Writer only until it is joined.
  std::string failure_;
  std::string path_;
  Manifest manifest_;        // the file's, as far as the writer knows it
  uint64_t nextFrame_ = 0;   // the frame after the last one taken from the queue
  uint64_t scansWritten_ = 0;  // the file's scans: a replay's last frame may be short
  void Lose(uint64_t first, uint64_t count, const char* cause);

  // Published for Progress().
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> unwritten_{0};  // taken from the queue but not written
  mutable std::mutex pathMutex_;
  std::string openPath_;  // guarded by pathMutex_
  std::string failureShown_;  // guarded by pathMutex_: the run's first failure so far
  std::atomic<int64_t> freeDisk_{-1};      // bytes free where the file is; -1: unknown
  std::atomic<double> secondsLeft_{-1.0};  // at the file's rate of growth; < 0: unknown
  bool queueWarned_ = false;               // producer only
};
