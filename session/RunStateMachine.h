// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>

// Where Run, Stop and the worker's wake-ups stand, and what each event does from there. Every
// transition of the run is in RunStateMachine.cpp; the session carries out the effects. Pure:
// no Qt, no thread, no board, so the whole machine is tested as one table.
enum class RunState : uint8_t {
  Idle,               // Run is enabled: no wake-up of the worker is owed, the board released
  Starting,           // Run is preparing the board (within one call of the session)
  WakeUp,             // the worker was woken and runs no frame loop (the simulation, or a
                      // board Run could not prepare); Stop is enabled
  WakeUpReleased,     // Stop came during that wake-up: the board is released and Run enabled,
                      // but the worker has not yet reported the wake-up's end
  FrameLoop,          // the worker runs a frame loop on the board Run prepared
  FrameLoopStopping,  // Stop came during the frame loop: the board is released at its end
  RunAfterWakeUp,     // Run came during WakeUpReleased: the run starts once that wake-up ends
  RunQueued,          // a start is due (after such a wake-up, or a looping replay's next pass
                      // waiting for its second); Stop cancels it
  Ended,              // the run ended by itself (a board's fault, a board not prepared): the
                      // board stays as it is until Stop releases it
};

enum class RunEvent : uint8_t {
  Run,           // Run pressed (the button, a script, a replay's Play)
  Stop,          // Stop pressed
  Prepared,      // Run's board is ready: the worker will run a frame loop
  NotPrepared,   // Run woke the worker without a frame loop (simulation, board not ready)
  WakeUpEnded,   // the worker reported the end of a wake-up ("Acquisition stopped")
  ReplayEnded,   // ... of a frame loop that a replayed file ended by itself
  StartDue,      // a queued start is due
  PassWaits,     // a looping replay's next pass must wait before it starts
};

// What the session does on a transition, in this order.
enum RunEffect : uint32_t {
  kNoEffect = 0,
  kRequestStop = 1u << 0,    // StopRequested = 1, Running = 0 (and the replay stops playing)
  kFailStart = 1u << 1,      // the last Run's start, if still pending, has failed
  kReleaseBoard = 1u << 2,   // CloseBoard, then Run is enabled again
  kStartRun = 1u << 3,       // prepare the board and wake the worker (then Prepared/NotPrepared)
  kQueueStart = 1u << 4,     // StartDue, queued behind the worker's current call
  kCancelPass = 1u << 5,     // a waiting pass's timer stops
  kNextPass = 1u << 6,       // a replay that reached its end and loops starts its next pass
};

struct RunTransition {
  RunState Next;
  uint32_t Effects;  // RunEffect bits
  bool Accepted;     // false: the event means nothing in this state, and nothing changes
};

// `loopsOn`: for ReplayEnded, the file reached its end and the replay loops.
RunTransition NextRunState(RunState state, RunEvent event, bool loopsOn = false);

// The buttons, as the state sets them: Run enabled, Stop enabled (never both; neither while a
// frame loop is stopping or Run prepares the board).
bool RunEnabled(RunState state);
bool StopEnabled(RunState state);

const char* RunStateName(RunState state);
