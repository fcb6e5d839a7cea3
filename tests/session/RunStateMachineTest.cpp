// SPDX-License-Identifier: GPL-3.0-or-later
// The run's state machine as one table: every (state, event) pair that means something, what
// it leads to and what the session does; every other pair changes nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "RunStateMachine.h"

namespace {

using S = RunState;
using E = RunEvent;

struct Row {
  S from;
  E event;
  bool loopsOn;
  S to;
  uint32_t effects;
};

constexpr uint32_t Stop = kRequestStop;

const std::vector<Row> kTable = {
    {S::Idle, E::Run, false, S::Starting, kStartRun},
    {S::Idle, E::Stop, false, S::Idle, Stop | kReleaseBoard},  // Stop's designed steps, harmless
    {S::Idle, E::PassWaits, false, S::RunQueued, kNoEffect},
    {S::Starting, E::Prepared, false, S::FrameLoop, kNoEffect},
    {S::Starting, E::NotPrepared, false, S::WakeUp, kNoEffect},
    {S::WakeUp, E::Stop, false, S::WakeUpReleased, Stop | kReleaseBoard},
    {S::WakeUp, E::WakeUpEnded, false, S::Ended, kFailStart},
    {S::WakeUp, E::ReplayEnded, false, S::Ended, kFailStart},
    {S::WakeUpReleased, E::Run, false, S::RunAfterWakeUp, kNoEffect},
    {S::WakeUpReleased, E::WakeUpEnded, false, S::Idle, kFailStart},
    {S::WakeUpReleased, E::ReplayEnded, false, S::Idle, kFailStart},
    {S::FrameLoop, E::Stop, false, S::FrameLoopStopping, Stop},
    {S::FrameLoop, E::WakeUpEnded, false, S::Ended, kFailStart},
    {S::FrameLoop, E::ReplayEnded, false, S::Idle, kFailStart | Stop | kReleaseBoard},
    {S::FrameLoop, E::ReplayEnded, true, S::Idle, kFailStart | Stop | kReleaseBoard | kNextPass},
    {S::FrameLoopStopping, E::WakeUpEnded, false, S::Idle, kFailStart | kReleaseBoard},
    {S::FrameLoopStopping, E::ReplayEnded, true, S::Idle, kFailStart | kReleaseBoard},  // Stop wins over a loop
    {S::RunAfterWakeUp, E::Stop, false, S::WakeUpReleased, Stop | kFailStart},
    {S::RunAfterWakeUp, E::WakeUpEnded, false, S::RunQueued, kQueueStart},
    {S::RunAfterWakeUp, E::ReplayEnded, false, S::RunQueued, kQueueStart},
    {S::RunQueued, E::Stop, false, S::Idle, Stop | kCancelPass | kFailStart},
    {S::RunQueued, E::StartDue, false, S::Starting, kStartRun},
    {S::Ended, E::Stop, false, S::Idle, Stop | kReleaseBoard},
};

const S kStates[] = {S::Idle,      S::Starting,          S::WakeUp,         S::WakeUpReleased, S::FrameLoop,
                     S::FrameLoopStopping, S::RunAfterWakeUp, S::RunQueued, S::Ended};
const E kEvents[] = {E::Run, E::Stop, E::Prepared, E::NotPrepared, E::WakeUpEnded, E::ReplayEnded, E::StartDue, E::PassWaits};

std::string Name(S s, E e, bool loopsOn) {
  return std::string(RunStateName(s)) + " + event " + std::to_string(static_cast<int>(e)) + (loopsOn ? " (loop)" : "");
}

TEST(RunStateMachine, EveryTransitionIsTheTablesAndNoOtherPairChangesAnything) {
  std::set<std::tuple<S, E, bool>> listed;
  for (const Row& row : kTable) {
    SCOPED_TRACE(Name(row.from, row.event, row.loopsOn));
    const RunTransition t = NextRunState(row.from, row.event, row.loopsOn);
    EXPECT_TRUE(t.Accepted);
    EXPECT_EQ(RunStateName(t.Next), std::string(RunStateName(row.to)));
    EXPECT_EQ(t.Effects, row.effects);
    listed.emplace(row.from, row.event, row.loopsOn);
  }
  for (S s : kStates)
    for (E e : kEvents)
      for (bool loopsOn : {false, true}) {
        if (listed.count({s, e, loopsOn}) || listed.count({s, e, !loopsOn})) continue;
        SCOPED_TRACE(Name(s, e, loopsOn));
        const RunTransition t = NextRunState(s, e, loopsOn);
        EXPECT_FALSE(t.Accepted);
        EXPECT_EQ(t.Next, s);
        EXPECT_EQ(t.Effects, kNoEffect);
      }
}

// Run and Stop are never offered together, and while a frame loop stops neither is: a script
// and the buttons see the same thing.
TEST(RunStateMachine, TheButtonsFollowTheState) {
  const std::tuple<S, bool, bool> cases[] = {
      {S::Idle, true, false},           {S::Starting, false, false},        {S::WakeUp, false, true},
      {S::WakeUpReleased, true, false}, {S::FrameLoop, false, true},       {S::FrameLoopStopping, false, false},
      {S::RunAfterWakeUp, false, true}, {S::RunQueued, false, true},       {S::Ended, false, true},
  };
  for (const auto& [state, run, stop] : cases) {
    SCOPED_TRACE(RunStateName(state));
    EXPECT_EQ(RunEnabled(state), run);
    EXPECT_EQ(StopEnabled(state), stop);
    // Run is accepted exactly where it is enabled; Stop wherever it is.
    EXPECT_EQ(NextRunState(state, E::Run).Accepted, run);
    if (stop) EXPECT_TRUE(NextRunState(state, E::Stop).Accepted);
  }
}

// Walks the machine through whole runs as the session sees them.
TEST(RunStateMachine, WholeRunsEndWhereRunIsOfferedAgain) {
  const std::vector<std::vector<E>> runs = {
      {E::Run, E::Prepared, E::Stop, E::WakeUpEnded},                 // a board, stopped
      {E::Run, E::Prepared, E::WakeUpEnded, E::Stop},                 // a board's fault, then Stop
      {E::Run, E::NotPrepared, E::Stop, E::WakeUpEnded},              // the simulation
      {E::Run, E::NotPrepared, E::Stop, E::Run, E::WakeUpEnded, E::StartDue, E::Prepared, E::Stop,
       E::WakeUpEnded},                                                 // Stop, then Run at once
      {E::Run, E::Prepared, E::ReplayEnded},                          // a replay to its end
      {E::PassWaits, E::StartDue, E::Prepared, E::ReplayEnded},       // a loop's waiting pass
      {E::PassWaits, E::Stop},                                        // ... cancelled
  };
  for (const auto& run : runs) {
    S state = S::Idle;
    for (E e : run) {
      const RunTransition t = NextRunState(state, e);
      ASSERT_TRUE(t.Accepted) << Name(state, e, false);
      state = t.Next;
    }
    EXPECT_EQ(state, S::Idle);
  }
}

}  // namespace
