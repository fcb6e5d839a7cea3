// SPDX-License-Identifier: GPL-3.0-or-later
#include "RunStateMachine.h"

RunTransition NextRunState(RunState state, RunEvent event, bool loopsOn) {
  using S = RunState;
  using E = RunEvent;
  auto to = [](S next, uint32_t effects = kNoEffect) { return RunTransition{next, effects, true}; };
  // Stop's designed steps (StopRequested, Running, Stop disabled) run whatever the state.
  switch (state) {
    case S::Idle:
      if (event == E::Run) return to(S::Starting, kStartRun);
      if (event == E::Stop) return to(S::Idle, kRequestStop | kReleaseBoard);
      if (event == E::PassWaits) return to(S::RunQueued);
      break;
    case S::Starting:
      if (event == E::Prepared) return to(S::FrameLoop);
      if (event == E::NotPrepared) return to(S::WakeUp);
      break;
    case S::WakeUp:
      if (event == E::Stop) return to(S::WakeUpReleased, kRequestStop | kReleaseBoard);
      // A board that was not prepared: its start fails now; Stop still releases it.
      if (event == E::WakeUpEnded || event == E::ReplayEnded) return to(S::Ended, kFailStart);
      break;
    case S::WakeUpReleased:
      // The worker may still read the record InitBoard writes: the run begins after the wake-up.
      if (event == E::Run) return to(S::RunAfterWakeUp);
      if (event == E::WakeUpEnded || event == E::ReplayEnded) return to(S::Idle, kFailStart);
      break;
    case S::FrameLoop:
      if (event == E::Stop) return to(S::FrameLoopStopping, kRequestStop);
      if (event == E::WakeUpEnded) return to(S::Ended, kFailStart);
      // A replay that ended by itself needs no Stop: ready for the next Run, or the next pass.
      if (event == E::ReplayEnded)
        return to(S::Idle, kFailStart | kRequestStop | kReleaseBoard | (loopsOn ? kNextPass : kNoEffect));
      break;
    case S::FrameLoopStopping:
      if (event == E::WakeUpEnded || event == E::ReplayEnded) return to(S::Idle, kFailStart | kReleaseBoard);
      break;
    case S::RunAfterWakeUp:
      // That run never began: nothing of it to end or release.
      if (event == E::Stop) return to(S::WakeUpReleased, kRequestStop | kFailStart);
      if (event == E::WakeUpEnded || event == E::ReplayEnded) return to(S::RunQueued, kQueueStart);
      break;
    case S::RunQueued:
      if (event == E::Stop) return to(S::Idle, kRequestStop | kCancelPass | kFailStart);
      if (event == E::StartDue) return to(S::Starting, kStartRun);
      break;
    case S::Ended:
      if (event == E::Stop) return to(S::Idle, kRequestStop | kReleaseBoard);
      break;
  }
  return {state, kNoEffect, false};
}

bool RunEnabled(RunState state) { return state == RunState::Idle || state == RunState::WakeUpReleased; }

bool StopEnabled(RunState state) {
  // Starting lasts one call of the session: nothing can press Stop in it.
  return !RunEnabled(state) && state != RunState::FrameLoopStopping && state != RunState::Starting;
}

const char* RunStateName(RunState state) {
  switch (state) {
    case RunState::Idle: return "Idle";
    case RunState::Starting: return "Starting";
    case RunState::WakeUp: return "WakeUp";
    case RunState::WakeUpReleased: return "WakeUpReleased";
    case RunState::FrameLoop: return "FrameLoop";
    case RunState::FrameLoopStopping: return "FrameLoopStopping";
    case RunState::RunAfterWakeUp: return "RunAfterWakeUp";
    case RunState::RunQueued: return "RunQueued";
    case RunState::Ended: return "Ended";
  }
  return "?";
}
