// SPDX-License-Identifier: GPL-3.0-or-later
#include "Session.h"

#include <sys/stat.h>

#include <QMetaMethod>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <utility>

#include "EventsFile.h"
#include "LineServer.h"
#include "Manifest.h"
#include "NumberFormat.h"
#include "PostTo.h"
#include "RecordFile.h"
#include "ReplaySource.h"
#include "StreamPublisher.h"
#include "TKestrixThread.h"

namespace {

// Why a looping replay's passes wait: told once a loop, the first time one does.
constexpr char kLoopPaceLine[] = "Loop: each pass records a new file, so passes start at most once a second";
constexpr char kStopCameFirst[] = "Acquisition not started: Stop came first";

// The name a recording of `path` would be given now: the first of its numbered names that
// neither exists nor has an events file or manifest beside it, as the recorder chooses.
std::string FreeRecordPath(const std::string& path) {
  const std::string target = RecordTargetFor(path).Path;
  for (int n = 1; n <= kMaxRecordCandidates; ++n) {
    const std::string candidate = NumberedPath(target, n);
    struct stat st {};
    bool taken = false;
    for (const std::string& name : {candidate, candidate + kEventsFileSuffix, candidate + kManifestSuffix})
      taken = taken || ::lstat(name.c_str(), &st) == 0;
    if (!taken) return candidate;
  }
  return target;
}

}  // namespace

Session::Session(const KxDriverApi& api, uint16_t port, const Clock& clock, QObject* parent)
    : QObject(parent), api_(api), clock_(clock), server_(std::make_unique<LineServer>(port)) {
  tickCount_ = [this] { return clock_.TickCount(); };
}

Session::~Session() { Shutdown(); }

void Session::Start() {
  Running.store(0);
  Log("TCP Server started on port: " + IntToStr(server_->DefaultPort()));
  StartWorker();
}

void Session::StartWorker() {
  TKestrixThread::Wiring w;
  w.Api = &api_;
  w.AcquireEvent = &hAcquireEvent;
  w.Running = &Running;
  w.VoltsBuffer = &VoltsBuffer;
  w.Log = [this](std::string_view line) { Log(line); };
  // Charts connected before Start draw the frames; without any (no window), the worker hands
  // the main thread nothing per frame.
  if (isSignalConnected(QMetaMethod::fromSignal(&Session::FrameToDraw))) {
    w.PlotFrame = [this](const double* firstChannel, int32_t scans) { emit FrameToDraw(firstChannel, scans); };
  }
  w.PlotSimulated = [this] { emit SimulationStep(); };
  w.RunEnded = [this](bool frameLoopRan, const std::string& endReason) { WakeUpEnded(frameLoopRan, endReason); };
  // Recording and streaming take the frames on the worker thread and threads of their own,
  // never on this one.
  w.Taps = &taps_;
  // Queued, so it reaches the session before the end lines of a run stopped at once.
  w.AcquisitionStarted = [this] { PostTo(this, [this] { DecideRunStart(RunStart::Started); }); };
  w.TickCount = [this] { return clock_.TickCount(); };
  // A replay's end in the library's event bits. replay_ is set before any run, and read only
  // in one, after the wake-up that orders it.
  w.EndedBy = [this](uint32_t events) { return replay_ ? replay_->EndedBy(events) : std::string(); };
  w.SourceFrame = [this](uint32_t frameInfo) { return replay_ ? replay_->FrameTaken(frameInfo) : uint64_t{frameInfo}; };
  auto worker = std::make_unique<TKestrixThread>(std::move(w));
  {
    std::lock_guard lock(workerMutex_);
    DaqThread = std::move(worker);
  }
  DaqThread->Start([this] { WorkerFinished(); });
}

void Session::Shutdown() {
  if (!DaqThread) return;
  // End any run by the stop rule, wake a waiting worker, and keep serving its synchronized
  // calls until it has left; only then is the board released and the worker freed.
  DaqThread->AinContext.StopRequested.store(1);
  Running.store(0);
  DaqThread->Terminate();
  hAcquireEvent.Set();
  DaqThread->WaitForServing();
  state_ = RunState::Idle;
  CloseBoard(&DaqThread->AinContext);
  std::lock_guard lock(workerMutex_);
  DaqThread.reset();
}

void Session::Log(std::string_view line) {
  stdout_.Write(line);
  emit LineLogged(std::string(line));
}

void Session::SetState(RunState state) {
  if (state_ == state) return;
  state_ = state;
  emit StateChanged();
}

void Session::Fire(RunEvent event, bool loopsOn) {
  const RunTransition t = NextRunState(state_, event, loopsOn);
  if (!t.Accepted) return;
  const bool stopping = (t.Effects & kRequestStop) != 0;
  if (stopping) {
    if (DaqThread) DaqThread->AinContext.StopRequested.store(1);
    Running.store(0);
    if (replay_) replay_->SetRunning(false);
  }
  if ((t.Effects & kCancelPass) != 0 && loopTimer_) loopTimer_->stop();
  SetState(t.Next);
  if ((t.Effects & kFailStart) != 0) DecideRunStart(RunStart::Failed, failStartWhy_);
  if ((t.Effects & kReleaseBoard) != 0) CloseBoard(&DaqThread->AinContext);
  if ((t.Effects & kStartRun) != 0) StartRun();
  if ((t.Effects & kQueueStart) != 0) {
    // Queued: the worker, blocked in the call that reported its wake-up's end, goes back to
    // its wait first.
    QMetaObject::invokeMethod(this, [this] { Fire(RunEvent::StartDue); }, Qt::QueuedConnection);
  }
  if ((t.Effects & kNextPass) != 0) {
    QMetaObject::invokeMethod(this, [this] {
      if (state_ == RunState::Idle) StartLoopPass();
    }, Qt::QueuedConnection);
  }
}

void Session::Run() {
  loopPaceTold_ = false;  // a Run of the user's or a script's begins a loop anew
  PressRun();
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  emit StateChanged();  // Run is disabled now
}

void Session::PressRun() {
  if (closed_ || !NextRunState(state_, RunEvent::Run).Accepted) return;
  runStart_ = RunStart::Pending;
  runStartFailure_.clear();
  Fire(RunEvent::Run);
}

void Session::Stop() {
  failStartWhy_ = kStopCameFirst;  // a run still waiting to start never will
  if (loopTimer_) loopTimer_->stop();
  Fire(RunEvent::Stop);
}

void Session::StartRun() {
  if (DaqThread->Finished()) {
    // The worker ended by a fault; the board of its last run was released by Stop.
    {
      std::lock_guard lock(workerMutex_);
      DaqThread.reset();
    }
    StartWorker();
  }
  if (nextRecordPath_) {
    // The worker waits for this wake-up, so no run uses the recorder being replaced.
    std::string path = std::move(*nextRecordPath_);
    nextRecordPath_.reset();
    if (!path.empty()) {
      RecordTo(path);
    } else {
      std::unique_ptr<Recorder> old = std::move(recorder_);
      ListTaps();
    }
  }
  TAinContext& ctx = DaqThread->AinContext;
  if (replay_) replay_->BeforeRun();
  InitBoard(&ctx);
  lastRunSource_.store(ctx.AdapterCount == 0 ? RunSource::Simulation : replay_ ? RunSource::Replay : RunSource::Board);
  const bool frameLoop = ctx.AdapterCount != 0 && ctx.BoardReady;
  loopPace_.Began(tickCount_());
  if (replay_) replay_->SetRunning(frameLoop);
  Running.store(1);
  // A board that was not prepared runs nothing: its start fails when the wake-up ends.
  runInProgress_.store(ctx.AdapterCount == 0 || ctx.BoardReady);
  Fire(frameLoop ? RunEvent::Prepared : RunEvent::NotPrepared);
  if (ctx.AdapterCount == 0) DecideRunStart(RunStart::Started);
  hAcquireEvent.Set();
}

void Session::DecideRunStart(RunStart outcome, std::string failure) {
  if (runStart_ != RunStart::Pending) return;
  runStart_ = outcome;
  runStartFailure_ = std::move(failure);
  emit RunStartDecided();
}

void Session::WakeUpEnded(bool frameLoopRan, const std::string& endReason) {
  runInProgress_.store(false);
  // This wake-up was the last Run's own: if it has not begun by now, it never will.
  std::string why = frameLoopRan ? endReason : lastInitLine_;
  if (why.empty()) why = "the board could not be prepared";
  if (why.rfind("Acquisition ", 0) != 0) why = kNotStarted + why;
  failStartWhy_ = why;

  RunEnd end;
  const bool finished = replay_ && replay_->LastEnd() == ReplayEnd::Finished && endReason == kReplayFinished;
  if (finished) {
    end.How = RunEnd::Kind::Finished;
    end.Line = endReason;
  } else if (frameLoopRan ? !endReason.empty() : lastRunSource_.load() != RunSource::Simulation) {
    end.How = RunEnd::Kind::Failed;
    end.Line = why;
  }
  if (replay_) replay_->SetRunning(false);
  const bool loopsOn = finished && replay_->Loop();
  Fire(replay_ && frameLoopRan ? RunEvent::ReplayEnded : RunEvent::WakeUpEnded, loopsOn);
  emit WorkerRunEnded(end);
}

void Session::StartLoopPass() {
  if (closed_) return;
  const bool records = nextRecordPath_ ? !nextRecordPath_->empty() : recorder_ != nullptr;
  const uint32_t wait = records ? loopPace_.Wait(tickCount_()) : 0;
  if (wait == 0) {
    PressRun();
    return;
  }
  if (!loopPaceTold_) {
    Log(kLoopPaceLine);
    loopPaceTold_ = true;
  }
  // Until it begins, the pass is a Run that waits, as one after a wake-up: Stop cancels it.
  runStart_ = RunStart::Pending;
  runStartFailure_.clear();
  Fire(RunEvent::PassWaits);
  if (!loopTimer_) {
    loopTimer_ = new QTimer(this);
    loopTimer_->setSingleShot(true);
    connect(loopTimer_, &QTimer::timeout, this, &Session::LoopPassDue);
  }
  loopTimer_->start(static_cast<int>(wait));
}

void Session::LoopPassDue() {
  if (state_ != RunState::RunQueued) return;  // Stop came first
  // By the pace's own clock, which need not be the timer's.
  if (const uint32_t wait = loopPace_.Wait(tickCount_()); wait > 0) {
    loopTimer_->start(static_cast<int>(wait));
    return;
  }
  Fire(RunEvent::StartDue);
}

void Session::WorkerFinished() {
  const std::exception_ptr fault = DaqThread ? DaqThread->FatalException() : nullptr;
  if (!fault) return;
  std::string what = "unknown error";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  const std::string line = "Acquisition worker failed: " + what;
  Log(line);
  // The worker has gone: its recording and its stream end here, with what reached them.
  for (const std::string& report : taps_.EndRun(line)) Log(report);
  // No loop runs any more: a release that waited for it can run now.
  WakeUpEnded(true, line);
}

int32_t Session::InitBoard(TAinContext* ctx) {
  lastInitLine_.clear();
  const SourceShape shape = replay_ ? replay_->Shape() : SourceShape{};
  return ::InitBoard(
      api_, ctx, VoltsBuffer,
      [this](std::string_view line) {
        lastInitLine_ = line;
        Log(line);
      },
      replay_ ? &shape : nullptr);
}

void Session::CloseBoard(TAinContext* ctx) {
  ::CloseBoard(api_, ctx, VoltsBuffer, [this](std::string_view line) { Log(line); });
}

void Session::RecordTo(const std::string& path) {
  Recorder::Options options;
  options.Path = path;
  RecordTo(std::move(options));
}

void Session::RecordTo(Recorder::Options options) {
  // A failing recording says so at once, while the run goes on; its end lines say it again
  // with what the file holds.
  if (!options.Failed) {
    options.Failed = [this](const std::string& reason) {
      PostTo(this, [this, line = "Recording failed: " + reason] {
        Log(line);
        emit RecordingFailed(line);
      });
    };
  }
  if (!options.Warned) {
    options.Warned = [this](const std::string& line) { PostTo(this, [this, line] { Log(line); }); };
  }
  recordPath_ = options.Path;
  recordingSetUp_ = recordingSetUp_ || !recordPath_.empty();
  std::unique_ptr<Recorder> old = std::exchange(recorder_, std::make_unique<Recorder>(std::move(options), clock_));
  ListTaps();  // no run and no status reader uses the old recorder after this
  emit RecordingChanged();
}

void Session::RecordNextRunsTo(std::string path) {
  nextRecordPath_ = std::move(path);
  recordingSetUp_ = true;
  emit RecordingChanged();
}

std::optional<std::string> Session::NextRunFile() const {
  std::string path;
  if (nextRecordPath_) {
    path = *nextRecordPath_;
  } else if (recorder_) {
    if (recordPath_.empty()) return std::nullopt;  // a sink of its own: no file name to tell
    path = recordPath_;
  }
  if (path.empty()) return std::string();
  return FreeRecordPath(path);
}

void Session::StreamTo(StreamPublisher* publisher) {
  stream_ = publisher;
  ListTaps();
}

void Session::ListTaps() {
  // Every run's frames go to these, in this order; they end in the reverse order, so the
  // recording's lines come before the stream's and its end message follows the file's close.
  taps_.Set({
      stream_,
      recorder_.get(),
  });
}

RunStatus Session::Snapshot() const {
  RunStatus s;
  s.Running = runInProgress_.load();
  s.Source = lastRunSource_.load();
  {
    std::lock_guard lock(workerMutex_);
    if (DaqThread) {
      const FrameLoopCounters counters = DaqThread->Counters();
      s.Frames = counters.Frames;
      s.ChartFramesSkipped = counters.ChartsSkipped;
      if (counters.LastUpdateIntervalMs > 0) s.LastUpdateIntervalMs = counters.LastUpdateIntervalMs;
    }
  }
  taps_.AddTo(s);
  return s;
}

bool Session::Mark(std::string label, std::string& why) {
  if (runInProgress_.load() && lastRunSource_.load() == RunSource::Simulation) {
    why = "the simulation is neither recorded nor streamed: a mark has nowhere to go";
    return false;
  }
  return taps_.Mark(std::move(label), why);
}

void Session::ReplayFrom(const KxReplayApi& replayApi, const KxReplayInfo& info, std::string path) {
  replay_ = new ReplaySource(replayApi, info, std::move(path), this);
  // Play with no run is Run; playing again after a pause starts the "Update Interval" anew.
  connect(replay_, &ReplaySource::RunWanted, this, [this] {
    if (CanRun()) Run();
  });
  connect(replay_, &ReplaySource::Resumed, this, [this] {
    if (DaqThread) DaqThread->RestartUpdateInterval();
  });
  taps_.SetReplayed(replay_->FileName(), replay_->Marks());
  if (!replay_->MarksNote().empty()) Log(replay_->MarksNote());
}

bool Session::OpenRecording(const std::string& path, std::string& why) {
  if (!replay_) {
    why = "the program is not replaying";
    return false;
  }
  if (state_ != RunState::Idle) {
    why = "a run is in progress: stop it first";
    return false;
  }
  if (!replay_->Open(path, why)) return false;
  taps_.SetReplayed(replay_->FileName(), replay_->Marks());
  if (!replay_->MarksNote().empty()) Log(replay_->MarksNote());
  return true;
}
