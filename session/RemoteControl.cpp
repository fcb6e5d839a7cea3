// SPDX-License-Identifier: GPL-3.0-or-later
#include "RemoteControl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "NumberFormat.h"
#include "PostTo.h"
#include "RecordFile.h"
#include "ReplaySource.h"
#include "Session.h"

// Turns control requests into calls on the session and its replay, and each outcome into one
// reply. Handlers gives the server two entries: Status answers on the calling thread, while Act is
// posted to this object. Act itself takes a run or stop that is enabled, whose reply may have to
// wait for a session signal; the rest goes to ActAtOnce, which hands the replay commands to
// ActOnReplay. The record target is shared between threads, so mutex_ guards it.
RemoteControl::RemoteControl(Session* session, std::string recordFolder, std::string recordTarget)
    : QObject(session), session_(session), folder_(std::move(recordFolder)), target_(std::move(recordTarget)) {}

ControlServer::Handlers RemoteControl::Handlers() {
  ControlServer::Handlers h;
  h.Status = [this] { return Status(); };
  h.Act = [this](const ControlRequest& request, ControlServer::Reply reply) {
    // The posted call may run after the handler has returned, so it holds its own request and
    // reply.
    PostTo(this, [this, request, reply = std::move(reply)] { Act(request, reply); });
  };
  return h;
}

ControlStatus RemoteControl::Status() const {
  ControlStatus s;
  // Fills only the RunStatus part of s; the replay and record fields are added below.
  static_cast<RunStatus&>(s) = session_->Snapshot();
  if (const ReplaySource* replay = session_->Replay()) s.Replaying = replay->Status();
  // Locked only after the two calls above, so mutex_ is never held together with the locks they
  // take.
  std::lock_guard lock(mutex_);
  s.RecordTarget = target_;
  return s;
}

void RemoteControl::Act(const ControlRequest& request, const ControlServer::Reply& reply, const std::string& who) {
  if (request.kind == ControlRequest::Kind::Stop && session_->CanStop()) {
    session_->Log(who + ": stop");
    // From WakeUp, RunAfterWakeUp, RunQueued or Ended this lands at once in a state with Run
    // enabled; from FrameLoop it lands in FrameLoopStopping, and the reply has to wait.
    session_->Stop();
    // Released: Run is enabled again, or would be but for the program ending.
    if (RunEnabled(session_->State())) {
      reply(OkReply("stop"));
      return;
    }
    // The board is released when the frame loop has ended; the reply waits for that.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(session_, &Session::WorkerRunEnded, this, [this, connection, reply] {
      // The session changes its state before it emits this signal, so a released board already
      // shows here.
      if (!RunEnabled(session_->State())) return;
      // Without this, the end of every later run would answer the same request again.
      disconnect(*connection);
      reply(OkReply("stop"));
    });
    return;
  }
  if (request.kind == ControlRequest::Kind::Run && session_->CanRun()) {
    session_->Log(who + ": run");
    session_->Run();
    // The reply says whether the run began: a board that cannot be prepared, or a recording
    // or stream that cannot begin, is a run that failed, with the line that says why.
    auto answer = [this, reply] {
      reply(session_->LastRunStart() == RunStart::Started ? OkReply("run")
                                                               : ErrorReply(session_->RunStartFailure()));
    };
    // A start can be decided inside Run, as the simulation's is. RunStartDecided has then already
    // been emitted, and waiting for it would leave the client without its reply.
    if (session_->LastRunStart() != RunStart::Pending) {
      answer();
      return;
    }
    // The slot needs its own connection to drop it, but that exists only once connect returns: the
    // slot copies the shared holder first, and the holder is filled afterwards.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(session_, &Session::RunStartDecided, this, [connection, answer] {
      disconnect(*connection);
      answer();
    });
    return;
  }
  reply(ActAtOnce(request, who));
}

std::string RemoteControl::ActOnReplay(const ControlRequest& request, const std::string& who) {
  ReplaySource* replay = session_->Replay();
  using Kind = ControlRequest::Kind;
  const char* command = request.kind == Kind::Seek    ? "seek"
                        : request.kind == Kind::Speed ? "speed"
                        : request.kind == Kind::Loop  ? "loop"
                        : request.kind == Kind::Play  ? "play"
                                                      : "pause";
  if (!replay) return ErrorReply(std::string(command) + " refused: the program is not replaying a file (--replay)");
  std::string why;
  // The log line gets the value and the reply only the command: a seek to 120 logs "seek 120" and
  // answers "seek". Refusals return before the log.
  std::string said = command;
  switch (request.kind) {
    case Kind::Seek:
      if (!replay->Seek(request.frame, why)) return ErrorReply("seek refused: " + why);
      said += " " + std::to_string(request.frame);
      break;
    case Kind::Speed:
      if (!replay->SetSpeed(request.speed, why)) return ErrorReply("speed refused: " + why);
      said += request.speed == 0 ? std::string(" max") : " " + FloatToStr(request.speed);
      break;
    case Kind::Loop:
      replay->SetLoop(request.on);
      said += request.on ? " on" : " off";
      break;
    // Play and Pause share this branch, as ActAtOnce sends no other kinds here.
    default:
      replay->SetPlaying(request.kind == Kind::Play);
      break;
  }
  session_->Log(who + ": " + said);
  return OkReply(command);
}

std::string RemoteControl::ActAtOnce(const ControlRequest& request, const std::string& who) {
  switch (request.kind) {
    case ControlRequest::Kind::Run:  // Run is disabled: Act takes the enabled case
      if (session_->Closed()) return ErrorReply("Run is disabled: the program is ending");
      return ErrorReply(session_->CanStop() ? "Run is disabled: a run is in progress"
                                                    : "Run is disabled: the last run is still stopping");
    case ControlRequest::Kind::Stop:  // Stop is disabled: Act takes the enabled case
      return ErrorReply(RunEnabled(session_->State()) ? "Stop is disabled: no run is in progress"
                                                    : "Stop is disabled: the run is already stopping");
    case ControlRequest::Kind::Record: {
      // Refused now, not at the next run, so the client learns it while it can act.
      if (std::string why = RecordFolderProblem(folder_); !why.empty()) return ErrorReply(why);
      const std::string path = folder_.empty() ? request.name : folder_ + "/" + request.name;
      // Only stored until the next StartRun, so a run in progress keeps its recorder.
      session_->RecordNextRunsTo(path);
      {
        std::lock_guard lock(mutex_);
        target_ = RecordTargetFor(path).Path;
      }
      session_->Log(who + ": record " + request.name);
      return RecordReply(request.name, path);
    }
    case ControlRequest::Kind::RecordOff:
      // An empty path is not the same as none: it makes the next StartRun drop the recorder, where
      // an unset one would keep it.
      session_->RecordNextRunsTo({});
      {
        std::lock_guard lock(mutex_);
        target_.clear();
      }
      session_->Log(who + ": record off");
      return RecordReply({}, {});
    case ControlRequest::Kind::Status:
      return StatusReply(Status());
    case ControlRequest::Kind::Mark: {
      std::string why;
      if (!session_->Mark(request.name, why)) return ErrorReply("mark refused: " + why);
      session_->Log(who + ": mark " + request.name);
      return OkReply("mark");
    }
    case ControlRequest::Kind::Seek:
    case ControlRequest::Kind::Speed:
    case ControlRequest::Kind::Loop:
    case ControlRequest::Kind::Play:
    case ControlRequest::Kind::Pause:
      return ActOnReplay(request, who);
  }
  // Each case above returns, so only a kind without a case gets here.
  return ErrorReply("unknown command");
}
