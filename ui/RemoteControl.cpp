/*
 * Serves the control socket's requests by working the window's own buttons and counters. Handlers
 * hands out two callbacks: status is answered directly on the calling thread, while an action is
 * queued to this object's thread and lands in Act. Act deals with a stop that may have to wait for
 * the run to end, and passes everything else to ActAtOnce, which returns its reply as a string.
 * The two threads share target_, so each access to it after construction takes mutex_.
 */
#include "RemoteControl.h"

#include <QPushButton>
#include <memory>

#include "RecordFile.h"
#include "StreamPublisher.h"
#include "TForm1.h"
#include "TKestrixThread.h"

RemoteControl::RemoteControl(TForm1* form, std::string recordFolder, std::string recordTarget)
    : QObject(form), form_(form), folder_(std::move(recordFolder)), target_(std::move(recordTarget)) {}

ControlServer::Handlers RemoteControl::Handlers() {
  ControlServer::Handlers h;
  h.Status = [this] { return Status(); };
  h.Act = [this](const ControlRequest& request, ControlServer::Reply reply) {
    // The queued lambda owns copies of the request and the reply, because the caller's references
    // may be gone by the time it runs.
    QMetaObject::invokeMethod(
        this, [this, request, reply = std::move(reply)] { Act(request, reply); },
        Qt::QueuedConnection);
  };
  return h;
}

ControlStatus RemoteControl::Status() const {
  ControlStatus s;
  s.Running = form_->Running.load() != 0;
  switch (form_->LastRunSource.load()) {
    case TForm1::RunSource::None: s.RunSource = ControlStatus::Source::None; break;
    case TForm1::RunSource::Board: s.RunSource = ControlStatus::Source::Board; break;
    case TForm1::RunSource::Simulation: s.RunSource = ControlStatus::Source::Simulation; break;
  }
  const FrameLoopCounters counters = form_->RunCounters();
  s.Frames = counters.Frames;
  s.ChartFramesSkipped = counters.ChartsSkipped;
  // With no positive interval the field keeps its default instead of reporting a zero.
  if (counters.LastUpdateIntervalMs > 0) s.LastUpdateIntervalMs = counters.LastUpdateIntervalMs;
  if (const StreamPublisher* stream = form_->Stream()) {
    const StreamPublisher::Statistics stats = stream->Stats();
    ControlStatus::StreamingStatus streaming;
    streaming.Endpoint = stats.Endpoint;
    streaming.FramesPublished = stats.FramesPublished;
    streaming.FramesDropped = stats.FramesDropped;
    s.Streaming = streaming;
  }
  std::string target;
  {
    // Held just for the copy, so no call into the form is made under the lock.
    std::lock_guard lock(mutex_);
    target = target_;
  }
  const Recorder::Status progress = form_->RecordingProgress();
  // Either condition is enough: after "record off" the target is empty, yet a recording still in
  // progress is reported, with its path and an empty Target.
  if (!target.empty() || progress.Recording) {
    ControlStatus::RecordingStatus r;
    r.Target = target;
    r.Path = progress.Path;
    r.FramesWritten = progress.FramesWritten;
    r.FramesLost = progress.FramesLost;
    s.Recording = r;
  }
  return s;
}

void RemoteControl::Act(const ControlRequest& request, const ControlServer::Reply& reply) {
  if (request.kind == ControlRequest::Kind::Stop && form_->Button2->isEnabled()) {
    form_->Log("Remote: stop");
    form_->Button2Click();
    // If the click has already ended the run, Run is enabled here and the reply need not wait for
    // a signal.
    if (form_->Button1->isEnabled()) {
      reply(OkReply("stop"));
      return;
    }
    // The board is released when the frame loop has ended; the reply waits for that.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(form_, &TForm1::WorkerRunEnded, this, [this, connection, reply] {
      // A run's end that leaves Run disabled is not yet the release: stay connected for a later
      // signal.
      if (!form_->Button1->isEnabled()) return;
      // Disconnected first, so the end of a later run cannot answer this request a second time.
      disconnect(*connection);
      reply(OkReply("stop"));
    });
    return;
  }
  reply(ActAtOnce(request));
}

std::string RemoteControl::ActAtOnce(const ControlRequest& request) {
  switch (request.kind) {
    case ControlRequest::Kind::Run:
      if (!form_->Button1->isEnabled())
        return ErrorReply(form_->Button2->isEnabled() ? "Run is disabled: a run is in progress"
                                                      : "Run is disabled: the last run is still stopping");
      form_->Log("Remote: run");
      form_->Button1Click();
      return OkReply("run");
    case ControlRequest::Kind::Stop:  // Stop is disabled: Act takes the enabled case
      return ErrorReply(form_->Button1->isEnabled() ? "Stop is disabled: no run is in progress"
                                                    : "Stop is disabled: the run is already stopping");
    case ControlRequest::Kind::Record: {
      // Folder "rec" and name "a" give "rec/a"; with no folder the name is used as it stands.
      const std::string path = folder_.empty() ? request.name : folder_ + "/" + request.name;
      form_->RecordNextRunsTo(path);
      {
        std::lock_guard lock(mutex_);
        target_ = RecordTargetFor(path).Path;
      }
      form_->Log("Remote: record " + request.name);
      return RecordReply(request.name, path);
    }
    case ControlRequest::Kind::RecordOff:
      form_->RecordNextRunsTo({});
      {
        std::lock_guard lock(mutex_);
        target_.clear();
      }
      form_->Log("Remote: record off");
      return RecordReply({}, {});
    case ControlRequest::Kind::Status:
      return StatusReply(Status());
  }
  return ErrorReply("unknown command");
}
