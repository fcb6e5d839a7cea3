// SPDX-License-Identifier: GPL-3.0-or-later
// The real program under a low open-file limit (prlimit) on the demo board, with 100
// subscribers (Python processes' sockets) connecting to its stream at once: those past the
// stream's share are refused, a new control client is still answered, and SIGTERM still ends
// the program with status 0. With a higher hard limit the program takes it and refuses none.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ConnectionLimit.h"
#include "RecordingFiles.h"
#include "FreeEndpoint.h"
#include "XSession.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSubscribers = 100;

TEST(DescriptorLimit, SubscribersPastTheStreamsShareAreRefusedAndTheControlSocketStillAnswers) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  XSession x;
  if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  const struct {
    std::string nofile;  // soft:hard
    size_t stream;       // the stream's share once the program has raised its soft limit
  } cases[] = {
      {"64:64", BudgetFor(64).Stream},
      {"64:4096", BudgetFor(4096).Stream},  // room for all: the soft limit was raised
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nofile);
    TempDir dir;
    // TCP, as a burst of connections larger than the free descriptors still makes accept() fail
    // for an instant, which libzmq's ipc:// listener answers by aborting the program (README).
    const std::string stream = FreeEndpoint();
    const std::string control = FreeEndpoint();
    ChildProcess app("/usr/bin/prlimit",
                     {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=", "LANG=C", "LC_ALL=C", "DISPLAY=" + x.Display()},
                     {"--nofile=" + c.nofile, KESTRIX_AIN_EXE, "--demo", "--stream", stream, "--control", control});
    ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();

    const std::string go = dir / "go";
    ChildProcess subscribers("/usr/bin/python3", {},
                             {KX_TESTS_DIR "/many_subscribers.py", stream, std::to_string(kSubscribers), go});
    const auto said =
        subscribers.WaitForLineWhere([](const std::string& l) { return l.rfind("admitted ", 0) == 0; }, 60s);
    ASSERT_TRUE(said) << subscribers.Err() << app.Err();
    int admitted = 0, refused = 0;
    ASSERT_EQ(std::sscanf(said->c_str(), "admitted %d refused %d", &admitted, &refused), 2) << *said;
    EXPECT_EQ(admitted + refused, kSubscribers);
    const bool full = c.stream < static_cast<size_t>(kSubscribers);
    if (full) {
      EXPECT_GE(admitted, 1) << *said;
      EXPECT_LE(static_cast<size_t>(admitted), c.stream) << *said;
      EXPECT_NE(app.Err().find("kestrix-ain: stream: refusing connections past " + std::to_string(c.stream) + ","),
                std::string::npos)
          << app.Err();
    } else {
      EXPECT_EQ(admitted, kSubscribers) << *said;
      EXPECT_EQ(app.Err().find("refusing"), std::string::npos) << app.Err();
    }

    // While they are all still connected: a new control client is answered.
    ChildProcess status("/usr/bin/python3", {}, {KX_TESTS_DIR "/control_session.py", "status", control});
    EXPECT_EQ(status.WaitExit(30s), 0) << status.Out() << status.Err() << app.Err();

    app.Signal(SIGTERM);
    EXPECT_EQ(app.WaitExit(10s), 0) << app.Err();
    std::ofstream{go};
    EXPECT_EQ(subscribers.WaitExit(20s), 0) << subscribers.Err();
  }
}

}  // namespace
