// SPDX-License-Identifier: GPL-3.0-or-later
// KXDEMO_FAULT's syntax: what parses, what is refused whole, and how calls are counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "FaultPlan.h"
#include "kestrix32.h"

namespace {

using kxdemo::FaultPlan;

TEST(FaultPlan, ParsesEachKindAtItsFrame) {
  std::string error;
  // Two entries share frame 5 and their event bits must be merged into one mask, while unplug at
  // frame 9 is a separate flag that leaves the mask at zero.
  const auto plan = FaultPlan::Parse("overrun@3,halt@5,fault@5,unplug@9,fail:KxGetFrame@2", error);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(plan->AtFrame(3).events, KX_EVENT_OVERRUN);
  EXPECT_EQ(plan->AtFrame(5).events, KX_EVENT_HALTED | KX_EVENT_FAULT);
  EXPECT_TRUE(plan->AtFrame(9).unplug);
  EXPECT_EQ(plan->AtFrame(9).events, 0u);
  // Frame 2 is quiet although "@2" appears in the value: for a fail entry the number counts calls
  // of that function, not frames.
  for (const uint64_t quiet : {1u, 2u, 4u, 6u, 10u}) EXPECT_FALSE(plan->AtFrame(quiet)) << quiet;
}

TEST(FaultPlan, RefusesAMalformedValueWhole) {
  // Every entry must yield no plan and a message. The last number has 23 digits, more than 64 bits
  // can hold, so overflow has to be refused rather than wrapped.
  const char* bad[] = {"overrun",          "overrun@",         "overrun@0",   "overrun@-1",
                       "overrun@1x",       "overrun@ 1",       "@3",          "Overrun@3",
                       "unplug@2,",        ",unplug@2",        "halt@1,,fault@2",
                       "fail:KxNoSuch@1",  "fail:@1",          "fail:KxDemoGetUsage@1",
                       "overrun@99999999999999999999999"};
  for (const char* value : bad) {
    std::string error;
    EXPECT_FALSE(FaultPlan::Parse(value, error)) << value;
    EXPECT_FALSE(error.empty()) << value;
  }
  std::string error;
  // An empty value parses to a plan with nothing in it, which is different from a refused one.
  const auto empty = FaultPlan::Parse("", error);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->AtFrame(1));
  EXPECT_FALSE(empty->CallFails("KxGetFrame"));
}

TEST(FaultPlan, FailsTheNthCallsOfTheProcessOnly) {
  std::string error;
  const auto plan = FaultPlan::Parse("fail:KxReserveInput@2,fail:KxReserveInput@4", error);
  ASSERT_TRUE(plan) << error;
  std::string pattern;
  // Asking is what counts a call, so five questions give the pattern for calls 1 to 5.
  for (int call = 1; call <= 5; ++call) pattern += plan->CallFails("KxReserveInput") ? 'F' : '.';
  EXPECT_EQ(pattern, ".F.F.");
  EXPECT_FALSE(plan->CallFails("KxInitInput"));
}

TEST(FaultPlan, BadEnvironmentValueIsReportedOnceAndIgnored) {
  setenv("KXDEMO_FAULT", "overrun@2,melt@3", 1);
  testing::internal::CaptureStderr();
  const FaultPlan plan = FaultPlan::FromEnvironment();
  const std::string err = testing::internal::GetCapturedStderr();
  // The variable belongs to the whole process, so it is removed before the checks and later tests
  // do not inherit it.
  unsetenv("KXDEMO_FAULT");
  EXPECT_EQ(err, "KXDEMO_FAULT ignored: unknown kind \"melt\" (overrun, halt, fault, unplug, "
                 "fail:<driver function>)\n");
  EXPECT_FALSE(plan.AtFrame(2)) << "the valid entry is ignored too";
}

}  // namespace
