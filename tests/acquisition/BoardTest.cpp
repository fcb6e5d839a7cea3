// SPDX-License-Identifier: GPL-3.0-or-later
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Board.h"
#include "FakeDriver.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Checks InitBoard and CloseBoard against a fake driver that records each call with its arguments
// and can be told to fail one of them by name. The board context's State links the two functions:
// InitBoard raises it to 1 once the input is reserved, and CloseBoard walks down from whatever
// value it finds, ending at 0. The tests therefore compare the exact order of driver calls, the
// logged lines and the State left behind. Tests that run in several phases clear the recorded
// calls between them, so each comparison sees one phase only.
struct BoardFixture : ::testing::Test {
  FakeDriver driver;
  // Members are initialized in declaration order, so the driver has to stay above this line, which
  // builds the call table from it.
  KxDriverApi api = driver.Api();
  TAinContext ctx;
  VoltsBufferPtr volts;
  std::vector<std::string> log;
  // Each line is copied into a string, because a string_view does not own its text and the log is
  // read after the call has returned.
  LogSink sink = [this](std::string_view line) { log.emplace_back(line); };

  int32_t Init() { return InitBoard(api, &ctx, volts, sink); }
};

struct InitCase {
  const char* failing;  // "" for none
  std::vector<std::string> log;
  int32_t result;
  // What is left for CloseBoard to release: 0 when the failure came before the input was reserved,
  // 1 afterwards, even if Init itself returned 0.
  uint32_t state;
  bool buffer;
};

class InitBoardSteps : public BoardFixture, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitBoardSteps, LogsResultStateAndBuffer) {
  const InitCase& c = GetParam();
  if (*c.failing != '\0') driver.FailOn(c.failing);
  EXPECT_EQ(Init(), c.result);
  EXPECT_EQ(log, c.log);
  EXPECT_EQ(ctx.State, c.state);
  EXPECT_EQ(volts != nullptr, c.buffer);
  EXPECT_EQ(ctx.BoardReady, c.result == 1);
}

// The failing rows follow the order in which InitBoard makes its calls. Only the last one,
// KxInitInput, ends with result 0 but State 1, since the reserve before it had already succeeded.
INSTANTIATE_TEST_SUITE_P(
    EachStep, InitBoardSteps,
    ::testing::Values(InitCase{"", {"Initialized 1 board(s)"}, 1, 1, true},
                      InitCase{"KxDriverOpen", {"No adapters found"}, 0, 0, false},
                      InitCase{"KxAdapterOpen", {"KxAdapterOpen failed with -2"}, 0, 0, false},
                      InitCase{"KxGetAdapterInfo",
                               {"Acquisition not started: KxGetAdapterInfo failed with -4"}, 0, 0,
                               false},
                      InitCase{"KxReserveInput",
                               {"Acquisition not started: KxReserveInput failed with -4"}, 0, 0,
                               false},
                      InitCase{"KxInitInput", {"Acquisition not started: KxInitInput failed with -4"},
                               0, 1, false}));

TEST_F(BoardFixture, InitSetsDefaultsAndReadsTheAdapterRateUnsigned) {
  driver.adapterCount = 3;
  // The largest 32-bit value tells the two readings apart: unsigned it becomes 4294967295.0, while
  // through a signed 32-bit integer it would come out as -1.
  driver.adapterRate = 0xFFFFFFFFu;
  // Leftovers of an earlier run. A stop request that survived Init would still be pending when the
  // next run begins, so Init has to clear it.
  ctx.StopRequested = 1;
  ctx.State = 3;
  ASSERT_EQ(Init(), 1);
  EXPECT_THAT(log, ElementsAre("Initialized 3 board(s)"));
  EXPECT_EQ(ctx.AdapterRate, 4294967295.0);
  EXPECT_EQ(ctx.StopRequested.load(), 0u);
  EXPECT_EQ(ctx.ChannelCount, 8);
  EXPECT_THAT(std::vector<uint32_t>(ctx.ChannelList, ctx.ChannelList + 8),
              ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
  EXPECT_EQ(ctx.FrameCount, 4);
  EXPECT_EQ(ctx.ScansPerFrame, 1024);
  EXPECT_EQ(ctx.ScanRate, 34375.0);
  EXPECT_EQ(ctx.CfgFlagsA | ctx.CfgFlagsB | ctx.CfgFlagsC | ctx.CfgFlagsD, 6u);
  EXPECT_EQ(ctx.hDriver, 11u);
  EXPECT_EQ(ctx.hAdapter, 22u);
  EXPECT_THAT(driver.CallNames(), ElementsAre("KxDriverOpen", "KxAdapterOpen", "KxGetAdapterInfo",
                                              "KxReserveInput", "KxInitInput"));
  // Reserve passes the adapter handle, section 1 and "reserve".
  EXPECT_THAT(driver.Calls()[3].args, ElementsAre(22, 1, 1));
  // 8 x 1024 doubles, writable end to end.
  volts[8 * 1024 - 1] = 1.0;
}

TEST_F(BoardFixture, FailedDriverOpenKeepsWhatTheDriverLastReported) {
  ctx.AdapterCount = 0;
  driver.FailOn("KxDriverOpen");
  EXPECT_EQ(Init(), 0);
  EXPECT_EQ(ctx.AdapterCount, 0u);
  // Stop after such a Run makes no driver call.
  driver.ClearCalls();
  // The failed open left State at 0, and that alone keeps CloseBoard from calling the driver.
  CloseBoard(api, &ctx, volts);
  EXPECT_THAT(driver.CallNames(), IsEmpty());
}

struct CloseCase {
  uint32_t state;
  uint32_t hAdapter;
  std::vector<std::string> calls;
};

class CloseBoardStates : public BoardFixture, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseBoardStates, WalksDownFromState) {
  const CloseCase& c = GetParam();
  ctx.State = c.state;
  ctx.hAdapter = c.hAdapter;
  ctx.hDriver = 11;
  // Any non-null address will do as the raw buffer here; ctx belongs to the fixture, so nothing
  // may really free it.
  ctx.RawBuffer = &ctx;
  ctx.hDriverEvent = 7;
  // Allocated so that the null check below proves CloseBoard released it, in the rows without
  // driver calls too.
  volts.reset(new double[8]);
  CloseBoard(api, &ctx, volts);
  EXPECT_EQ(driver.CallNames(), c.calls);
  EXPECT_EQ(ctx.State, 0u);
  EXPECT_EQ(volts, nullptr);

  // A second release right after the first makes no call.
  driver.ClearCalls();
  CloseBoard(api, &ctx, volts);
  EXPECT_THAT(driver.CallNames(), IsEmpty());
}

// Each list is the tail of the next: State 2 puts four calls in front of these three, and State 3
// puts KxStopInput in front of those seven.
const std::vector<std::string> kFromState1 = {"KxReserveInput", "KxAdapterClose", "KxDriverClose"};
const std::vector<std::string> kFromState2 = {"KxEventClose", "KxDisarmEvents", "KxResetInput",
                                              "KxBufferFree", "KxReserveInput", "KxAdapterClose",
                                              "KxDriverClose"};
const std::vector<std::string> kFromState3 = {"KxStopInput",    "KxEventClose",   "KxDisarmEvents",
                                              "KxResetInput",   "KxBufferFree",   "KxReserveInput",
                                              "KxAdapterClose", "KxDriverClose"};

// Without an adapter handle, State 1 makes no driver call at all, not even KxDriverClose for the
// driver handle that is set, yet State and the volts buffer are still cleared.
INSTANTIATE_TEST_SUITE_P(EachState, CloseBoardStates,
                         ::testing::Values(CloseCase{3, 22, kFromState3},
                                           CloseCase{2, 22, kFromState2},
                                           CloseCase{1, 22, kFromState1},
                                           CloseCase{1, 0, {}},
                                           CloseCase{0, 22, {}}));

TEST_F(BoardFixture, CloseBoardPassesTheDesignedArguments) {
  ctx.State = 3;
  ctx.hAdapter = 22;
  ctx.hDriver = 11;
  ctx.RawBuffer = &ctx;
  ctx.hDriverEvent = 7;
  CloseBoard(api, &ctx, volts);
  const auto calls = driver.Calls();
  // The indexes are positions in kFromState3, so a change to the release order has to be carried
  // over here.
  EXPECT_THAT(calls[1].args, ElementsAre(22, 7));             // KxEventClose: the event handle
  EXPECT_THAT(calls[2].args, ElementsAre(22, 1, 0xFFFFF));    // KxDisarmEvents: every bit
  EXPECT_THAT(calls[4].args, ElementsAre(22, 1, 1));          // KxBufferFree: the raw buffer
  EXPECT_THAT(calls[5].args, ElementsAre(22, 1, 0));          // KxReserveInput: release
  EXPECT_THAT(calls[7].args, ElementsAre(11));                // KxDriverClose: the driver
}

// Each release call that fails is named once with its code, and every later step still runs.
TEST_F(BoardFixture, FailingReleaseCallIsLoggedAndTheRestStillRuns) {
  driver.failError = -14;
  for (const std::string& failing : kFromState3) {
    SCOPED_TRACE(failing);
    driver.ClearCalls();
    log.clear();
    driver.FailOn(failing);
    // Set again on every pass, because the previous release left State at 0 and a release from 0
    // makes no calls.
    ctx.State = 3;
    ctx.hAdapter = 22;
    CloseBoard(api, &ctx, volts, sink);
    EXPECT_EQ(driver.CallNames(), kFromState3);
    EXPECT_EQ(ctx.State, 0u);
    // KxEventClose has no LastError: its result stands for the code.
    const std::string code = failing == "KxEventClose" ? "0" : "-14";
    EXPECT_THAT(log, ElementsAre("Board release: " + failing + " failed with " + code));
  }
  // A release where every call succeeds says nothing.
  driver.FailOn("");
  log.clear();
  ctx.State = 3;
  CloseBoard(api, &ctx, volts, sink);
  EXPECT_THAT(log, IsEmpty());
}

// KxInitInput fails after the reserve, so InitBoard leaves the adapter, the driver and the
// reserved input to CloseBoard, which has to give back exactly what State 1 stands for.
TEST_F(BoardFixture, InitAfterFailedInitThenCloseReleasesTheReservedInput) {
  driver.FailOn("KxInitInput");
  ASSERT_EQ(Init(), 0);
  driver.ClearCalls();
  CloseBoard(api, &ctx, volts);
  EXPECT_EQ(driver.CallNames(), kFromState1);
}

// Between opening the adapter and reserving the input nothing is left for CloseBoard (State
// 0), so InitBoard closes the adapter and the driver itself: a driver that refuses a second
// open of an open adapter would otherwise fail every later Run.
TEST_F(BoardFixture, FailureBeforeTheReserveClosesWhatInitOpened) {
  for (const char* failing : {"KxGetAdapterInfo", "KxReserveInput"}) {
    SCOPED_TRACE(failing);
    driver.ClearCalls();
    driver.FailOn(failing);
    driver.failError = -9;
    ASSERT_EQ(Init(), 0);
    const auto calls = driver.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back().name, "KxDriverClose");
    EXPECT_THAT(calls.back().args, ElementsAre(11));
    EXPECT_EQ(calls[calls.size() - 2].name, "KxAdapterClose");
    EXPECT_THAT(calls[calls.size() - 2].args, ElementsAre(22));
    // The failing call comes directly before the two closes, so no later step of the
    // initialization was tried. With KxReserveInput failing, the calls end in KxReserveInput,
    // KxAdapterClose, KxDriverClose.
    EXPECT_EQ(calls[calls.size() - 3].name, failing);
    // The two closes run after the failure and succeed, and must not overwrite the code that
    // explains it.
    EXPECT_EQ(ctx.LastError, -9) << "the failing call's code is kept";
    EXPECT_EQ(ctx.State, 0u);
    driver.ClearCalls();
    CloseBoard(api, &ctx, volts);
    EXPECT_THAT(driver.CallNames(), IsEmpty());
  }
}

}  // namespace
