#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrameSink.h"
#include "FrameQueue.h"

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

// Records each run's frames to a file of its own, on a writer thread of its own.
//
// Threads: BeginRun, Offer and EndRun come from one producer thread (the acquisition worker),
// one run at a time. Offer never waits: it copies the frame into a bounded queue of
// preallocated slots, or drops and counts it when the queue is full. The writer thread owns
// the file. Progress() may be called from any thread.
class Recorder {
 public:
  struct Options {
    std::string Path;                                   // see RecordTargetFor
    double QueueSeconds = 4.0;                          // room in the queue, in seconds of data
    std::chrono::milliseconds HeaderInterval{500};      // header updates at least this often
    SinkFactory OpenSink;                               // default: OpenRecordFile(Path, ...)
  };

  struct Status {
    bool Recording = false;  // a run is being recorded and its file is open
    std::string Path;
    uint64_t Bytes = 0;
    uint64_t FramesWritten = 0;
    uint64_t FramesLost = 0;  // so far in the current or last run: dropped or not written
  };

  explicit Recorder(Options options);
  ~Recorder();  // ends a run still open, as EndRun would
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Producer: a run begins; its file is created on the writer thread.
  void BeginRun(const RecordingRun& run);
  // Producer: one frame of `scans` scans (at most the run's ScansPerFrame). Never waits.
  void Offer(const double* volts, int32_t scans);
  // Producer: the run ends; waits until every queued frame has been written and the file
  // closed. An empty report (Ran false) when no run was begun.
  RecordingReport EndRun();

  bool RunOpen() const { return writer_.joinable(); }  // producer thread
  Status Progress() const;

 private:
  void WriterMain(RecordingRun run);

  Options options_;
  std::thread writer_;

  // Its wake-up is the producer's "a frame is queued" or "the run ends".
  FrameQueue queue_;
  std::atomic<bool> ending_{false};

  // Producer only.

  // Writer only until it is joined.
  std::string failure_;
  std::string path_;

  // Published for Progress().
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> lost_{0};
  mutable std::mutex pathMutex_;
  std::string openPath_;  // guarded by pathMutex_
};
