// The real program in a real window on a private X server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TestClient.h"
#include "XSession.h"

namespace {

const std::vector<std::string> kEnv = {"QT_QPA_PLATFORM=xcb", "LD_LIBRARY_PATH=",
                                       "LANG=C", "LC_ALL=C"};

struct AppFixture : ::testing::Test {
  XSession x;
  void SetUp() override {
    if (!x.Ok()) GTEST_SKIP() << "Xvfb could not be started";
  }
  std::vector<std::string> Env() const {
    auto env = kEnv;
    env.push_back("DISPLAY=" + x.Display());
    return env;
  }
};

TEST_F(AppFixture, StartsWithThePortLineAndEndsWithStatusZeroWhenClosed) {
  ChildProcess app(KESTRIX_AIN_EXE, Env());
  ASSERT_TRUE(app.WaitForLine("TCP Server started on port: 5201")) << app.Err();
  // Clients are served while the window runs, and nothing of theirs reaches the log.
  TestClient client(5201), idle(5201);
  ASSERT_TRUE(client.Send("SCALE 1\nnoise\nQUIT\n"));
  EXPECT_EQ(client.Read(100), "Label -> 1\r\nGoodbye...\r\n");
  EXPECT_TRUE(client.SeesEnd());
  const uint32_t window = x.FindWindow("Kestrix Analog Input");
  ASSERT_NE(window, 0u);
  x.Close(window);
  EXPECT_EQ(app.WaitExit(), 0) << app.Err();
  EXPECT_EQ(app.Out(), "TCP Server started on port: 5201\n");
  EXPECT_TRUE(idle.SeesEnd());  // closed with the window, without a reply
}

TEST_F(AppFixture, PortAlreadyTakenShowsTheErrorAndExitsWithStatusOne) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;  // the earlier test's connections may still be in TIME_WAIT
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5201);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  ChildProcess app(KESTRIX_AIN_EXE, Env());
  const uint32_t box = x.FindWindow("kestrix-ain");  // the error box; the window never shows
  ASSERT_NE(box, 0u) << app.Err();
  EXPECT_EQ(x.FindWindow("Kestrix Analog Input", std::chrono::milliseconds(200)), 0u);
  x.Close(box);
  EXPECT_EQ(app.WaitExit(), 1);
  EXPECT_NE(app.Err().find("Could not bind socket. Address and port are already in use.\n"),
            std::string::npos);
  EXPECT_EQ(app.Out(), "");  // no log line: the window was never made
  close(holder);
}

}  // namespace
