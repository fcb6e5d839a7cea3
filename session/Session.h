// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "AutoResetEvent.h"
#include "Board.h"
#include "Clock.h"
#include "FrameTaps.h"
#include "KxDriverApi.h"
#include "LogWriter.h"
#include "LoopPassPace.h"
#include "Recorder.h"
#include "RunStateMachine.h"
#include "RunStatus.h"

class LineServer;
class QTimer;
class ReplaySource;
class StreamPublisher;
class TKestrixThread;
struct KxReplayApi;
struct KxReplayInfo;

// How a run's start came out: still to be seen, begun, or failed (with the line that says why).
enum class RunStart { Pending, Started, Failed };

// How a run ended, as a value: by Stop (or the program closing), its replayed file's end, or a
// failure (the board's, the worker's, a file that could no longer be read, a board that was
// never prepared), with the line that said why.
struct RunEnd {
  enum class Kind { Stopped, Finished, Failed };
  Kind How = Kind::Stopped;
  std::string Line;
};

// One acquisition session: the board and its buffer, the worker and its wake-up, the taps the
// frames go to, the line server, the run's state, a replayed file as the source, and the log.
// The window, the control socket and the program without a window are its clients: they press
// Run and Stop here, read its state and status here, and listen to its signals. No widget.
//
// Threads: made, used and destroyed on the main thread (the thread of the running
// QCoreApplication), but for the calls marked "any thread".
class Session : public QObject {
  Q_OBJECT
 public:
  static constexpr uint16_t DefaultPort = 5201;

  // `api` must outlive the session. The line server listens on `port` (0: any free port)
  // before anything else is made: when it cannot, the constructor throws and nothing is left.
  explicit Session(const KxDriverApi& api, uint16_t port = DefaultPort, const Clock& clock = Clock::Steady(),
                   QObject* parent = nullptr);
  // Ends a run by the stop rule, serves the worker until it has left, then releases the board.
  ~Session() override;

  // Logs the server's port line and starts the worker, which waits for the first Run.
  void Start();
  // What the destructor does, earlier: for a view whose listeners go before the session.
  void Shutdown();

  // Designed names: the worker, its wake-up event, the flag the simulation tests, the buffer
  // of converted samples. DaqThread is replaced only on the main thread, under workerMutex_
  // (Snapshot reads it elsewhere).
  std::unique_ptr<TKestrixThread> DaqThread;
  AutoResetEvent hAcquireEvent;
  std::atomic<int32_t> Running{0};
  VoltsBufferPtr VoltsBuffer;
  LineServer& Server() { return *server_; }

  // Appends one line to the log: standard output (never waiting for its reader) and every
  // listener (LineLogged).
  void Log(std::string_view line);

  // Run and Stop, as the buttons press them.
  void Run();
  void Stop();
  RunState State() const { return state_; }
  bool CanRun() const { return !closed_ && RunEnabled(state_); }
  bool CanStop() const { return StopEnabled(state_); }
  // A run is under way: Run began it (on a board, or the simulation), it did not fail to
  // start, and its wake-up of the worker has not ended. Any thread.
  bool RunInProgress() const { return runInProgress_.load(); }
  // The program is ending: no run starts any more, by Run or a looping replay's next pass, so
  // a request still queued behind the end cannot begin a run nobody will stop. The run in
  // progress is left to Stop. For good.
  void Close();
  bool Closed() const { return closed_; }
  // What the last Run started. Any thread.
  RunSource LastRunSource() const { return lastRunSource_.load(); }
  RunStart LastRunStart() const { return runStart_; }
  const std::string& RunStartFailure() const { return runStartFailure_; }

  int32_t InitBoard(TAinContext* ctx);
  void CloseBoard(TAinContext* ctx);

  // Records every run on a board to a file named after `path` (see RecordTargetFor). Before Run.
  void RecordTo(const std::string& path);
  void RecordTo(Recorder::Options options);
  // Where later runs record (a path as RecordTo takes it), or nowhere when empty; applied when
  // the next run starts, so a run in progress keeps its file.
  void RecordNextRunsTo(std::string path);
  // Recording was set up (RecordTo or RecordNextRunsTo with a path); the run in progress (or
  // the last) is recorded; a change for the next run waits.
  bool RecordingSetUp() const { return recordingSetUp_; }
  bool Recorded() const { return recorder_ != nullptr; }
  bool NextRunChangePending() const { return nextRecordPath_.has_value(); }
  // The file the next run would record to now (the name the recorder would choose); "" when it
  // is not recorded; none when that is not known (a sink of a caller's own).
  std::optional<std::string> NextRunFile() const;
  // Shows every run to `viewer` (the Scope, the monitor page) while it watches; it must outlive
  // the session's worker. Before the first Run.
  void AddViewer(FrameViewer* viewer) { taps_.AddViewer(viewer); }
  // Publishes every run on a board through `publisher`, which must outlive the session.
  void StreamTo(StreamPublisher* publisher);
  bool Streamed() const { return stream_ != nullptr; }

  // Limit events: the level of limit `index` (0 to 2), the hysteresis of later runs (volts,
  // at least 0), and a script's mark on the run in progress (false with the reason).
  void SetLevel(int index, double level) { taps_.SetLevel(index, level); }
  void SetHysteresis(double volts) { taps_.SetHysteresis(volts); }
  bool Mark(std::string label, std::string& why);

  // The run's status: the source, the frame loop's counts, the last run's shape and each
  // tap's statistics. Any thread.
  RunStatus Snapshot() const;

  // Runs play `path` through the replay library instead of taking a board's frames.
  // Before the first Run.
  void ReplayFrom(const KxReplayApi& replayApi, const KxReplayInfo& info, std::string path);
  // The replayed file; null when the session does not replay.
  ReplaySource* Replay() const { return replay_; }
  // Another file to replay, between runs: false with why.
  bool OpenRecording(const std::string& path, std::string& why);

  // The clock a looping replay's passes are paced by (the session's clock unless replaced).
  void SetTickCount(std::function<uint32_t()> tickCount) { tickCount_ = std::move(tickCount); }
  const Clock& TimeSource() const { return clock_; }

 signals:
  void LineLogged(const std::string& line);
  // The state changed: the buttons follow CanRun and CanStop.
  void StateChanged();
  // The last Run's start has come out (LastRunStart is no longer Pending).
  void RunStartDecided();
  // A wake-up of the worker has ended: "Acquisition stopped" is in the log, a release of the
  // board that Stop deferred has run. `end`: how the run ended.
  void WorkerRunEnded(const RunEnd& end);
  // The newest frame's first channel, for charts; frames that came while the main thread was
  // busy are skipped; emitted only when connected before Start. And one step of the simulation.
  void FrameToDraw(const double* firstChannel, int32_t scans);
  void SimulationStep();
  // A recording failed while its run goes on (the line is in the log too).
  void RecordingFailed(const std::string& line);
  // Where runs record, or where the next run will, has changed.
  void RecordingChanged();

 private:
  void StartWorker();
  void WorkerFinished();
  void ListTaps();
  // Carries out one event of the run's state machine.
  void Fire(RunEvent event, bool loopsOn = false);
  // Run's work for Run and a looping replay's next pass.
  void PressRun();
  void StartRun();
  void WakeUpEnded(bool frameLoopRan, const std::string& endReason);
  void StartLoopPass();
  void LoopPassDue();
  void DecideRunStart(RunStart outcome, std::string failure = {});
  void SetState(RunState state);

  const KxDriverApi& api_;
  const Clock& clock_;
  LogWriter stdout_;  // first made, last gone: every line reaches standard output
  std::unique_ptr<LineServer> server_;
  RunState state_ = RunState::Idle;
  bool closed_ = false;  // see Close
  std::atomic<bool> runInProgress_{false};
  std::atomic<RunSource> lastRunSource_{RunSource::None};
  RunStart runStart_ = RunStart::Started;
  std::string runStartFailure_;
  std::string failStartWhy_;      // the reason a kFailStart effect gives
  std::string lastInitLine_;      // the last line InitBoard logged (why a board was not prepared)
  std::unique_ptr<Recorder> recorder_;
  mutable std::mutex workerMutex_;  // see DaqThread
  StreamPublisher* stream_ = nullptr;
  FrameTaps taps_;
  std::optional<std::string> nextRecordPath_;
  std::string recordPath_;       // the path recorder_ records to ("": a sink of the caller's)
  bool recordingSetUp_ = false;
  std::function<uint32_t()> tickCount_;
  LoopPassPace loopPace_;
  bool loopPaceTold_ = false;    // the log said why this loop's passes wait
  QTimer* loopTimer_ = nullptr;  // a looping replay's next pass, due
  ReplaySource* replay_ = nullptr;
};
