// SPDX-License-Identifier: GPL-3.0-or-later
// The first of SIGTERM, SIGINT and SIGHUP starts the shutdown; any second one of the three, not
// only the same again, then ends the program the usual way.
#include <gtest/gtest.h>

#include <csignal>

#include "CloseOnSignals.h"

namespace {

void (*Disposition(int signal))(int) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

TEST(CloseOnSignals, AfterTheFirstSignalEveryOtherEndsTheProgramTheUsualWay) {
  for (const int first : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(first);
    CloseOnSignals handler;
    for (const int s : {SIGTERM, SIGINT, SIGHUP}) EXPECT_NE(Disposition(s), SIG_DFL);
    std::raise(first);
    EXPECT_TRUE(handler.Pending());
    for (const int s : {SIGTERM, SIGINT, SIGHUP}) EXPECT_EQ(Disposition(s), SIG_DFL) << s;
  }
}

// A signal the program was started ignoring stays ignored, after a first signal too.
TEST(CloseOnSignals, ASignalStartedIgnoredStaysIgnored) {
  std::signal(SIGHUP, SIG_IGN);
  {
    CloseOnSignals handler;
    EXPECT_EQ(Disposition(SIGHUP), SIG_IGN);
    std::raise(SIGTERM);
    EXPECT_EQ(Disposition(SIGHUP), SIG_IGN);
    EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
  }
  EXPECT_EQ(Disposition(SIGHUP), SIG_IGN);
  std::signal(SIGHUP, SIG_DFL);
}

}  // namespace
