// SPDX-License-Identifier: GPL-3.0-or-later
// The line server over real loopback sockets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "LineConnection.h"
#include "LineServer.h"
#include "TestClient.h"

namespace {

using namespace std::chrono_literals;

const std::string kProbe = "SCALE probe\n";
const std::string kProbeReply = "Label -> probe\r\n";

template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct LineServerTest : ::testing::Test {
  ManualClock clock;  // for a server made with it: it outlives the server
  std::optional<LineServer> server{std::in_place, 0};
  uint16_t Port() const { return server->DefaultPort(); }
};

struct Case {
  std::string line;   // sent followed by LF
  std::string reply;  // the exact bytes expected back
  bool closes;        // the server ends the connection after the reply
};

TEST_F(LineServerTest, AnswersEachLineAsTheTableSays) {
  const Case cases[] = {
      {"SCALE 12.5", "\x4C\x61\x62\x65\x6C\x20\x2D\x3E\x20\x31\x32\x2E\x35\x0D\x0A", false},
      {"SCALE", "\x4C\x61\x62\x65\x6C\x20\x2D\x3E\x20\x0D\x0A", false},
      {"SCALE ", "Label -> \r\n", false},
      {"SCALE 1", "Label -> 1\r\n", false},
      {"SCALE=7", "Label -> 7\r\n", false},
      {"SCALE12.5", "Label -> 2.5\r\n", false},
      {"SCALE  x", "Label ->  x\r\n", false},
      {"SCALEFACTOR 3", "Label -> ACTOR 3\r\n", false},
      {"SCALEQUIT", "Label -> UIT\r\n", false},
      {"SCALE 3\r", "Label -> 3\r\n", false},
      {"SCALE 3\r\r", "Label -> 3\r\r\n", false},
      {"SCALE 3\rQUIT", "Label -> 3\rQUIT\r\n", false},
      {"SCALE \xC3\xA9", "Label -> ??\r\n", false},
      {std::string("SCALE \0x\x7F", 9), std::string("Label -> \0x\x7F\r\n", 14), false},
      {"scale 1", "", false},
      {" SCALE 1", "", false},
      {"SCAL", "", false},
      {"", "", false},
      {"\r", "", false},
      {"QUIT", "\x47\x6F\x6F\x64\x62\x79\x65\x2E\x2E\x2E\x0D\x0A", true},
      {"QUITTING", "Goodbye...\r\n", true},
      {"QUIT now", "Goodbye...\r\n", true},
      {"QUIT\r", "Goodbye...\r\n", true},
      {"quit", "", false},
      {"QUI", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    TestClient client(Port());
    ASSERT_TRUE(client.Ok());
    // The probe line after each case shows both that nothing else came and that the
    // connection is still served.
    ASSERT_TRUE(client.Send(c.line + "\n" + kProbe));
    if (c.closes) {
      EXPECT_EQ(client.Read(c.reply.size() + kProbeReply.size()), c.reply);
      EXPECT_TRUE(client.SeesEnd());
    } else {
      EXPECT_EQ(client.Read(c.reply.size() + kProbeReply.size()), c.reply + kProbeReply);
    }
  }
}

TEST_F(LineServerTest, LinesInOneSegmentOrSpreadOverManyGiveTheSameReplies) {
  TestClient client(Port());
  ASSERT_TRUE(client.Send("SCALE a\nSCALE b\n"));
  EXPECT_EQ(client.Read(24), "Label -> a\r\nLabel -> b\r\n");

  for (const char* part : {"SC", "ALE", " 1", "2.", "5\r"}) {
    ASSERT_TRUE(client.Send(part));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(client.Send("\n"));
  // No reply came before the LF: the first bytes after the earlier replies are this line's.
  EXPECT_EQ(client.Read(15), "Label -> 12.5\r\n");
}

TEST_F(LineServerTest, LongestLineIsServedAndOneByteMoreClosesWithoutReply) {
  const std::string longest = "SCALE " + std::string(LineConnection::kMaxLine - 6, 'x');
  {
    TestClient client(Port());
    ASSERT_TRUE(client.Send(longest + "\n"));
    EXPECT_EQ(client.Read(longest.size() + 5), "Label -> " + longest.substr(6) + "\r\n");
  }
  for (const std::string& tooLong : {longest + "x\n", longest + "\r\n", longest + "xyz"}) {
    TestClient client(Port());
    ASSERT_TRUE(client.Send("SCALE before\n"));
    ASSERT_TRUE(client.Send(tooLong + kProbe));
    EXPECT_EQ(client.Read(100), "Label -> before\r\n");
    EXPECT_TRUE(client.SeesEnd());
  }
}

TEST_F(LineServerTest, LinesAfterQuitGetNoReply) {
  {
    TestClient client(Port());  // in the same segment as the QUIT
    ASSERT_TRUE(client.Send("SCALE 1\nQUIT\nSCALE 2\n"));
    EXPECT_EQ(client.Read(100), "Label -> 1\r\nGoodbye...\r\n");
    EXPECT_TRUE(client.SeesEnd());
  }
  TestClient client(Port());  // after the reply has come
  ASSERT_TRUE(client.Send("QUIT\n"));
  EXPECT_EQ(client.Read(12), "Goodbye...\r\n");
  client.Send("SCALE 2\n");
  EXPECT_TRUE(client.SeesEnd());
  client.Close();  // the server reads on until the client has closed too
  EXPECT_TRUE(Eventually([&] { return server->Connections() == 0; }));
}

TEST_F(LineServerTest, ClientsGetOnlyTheirOwnRepliesWhateverTheInterleaving) {
  TestClient a(Port()), b(Port());
  ASSERT_TRUE(a.Send("SCALE a"));
  ASSERT_TRUE(b.Send("SCALE b1\nSCA"));
  ASSERT_TRUE(a.Send("1\nSCALE a2\n"));
  ASSERT_TRUE(b.Send("LE b2\n"));
  EXPECT_EQ(b.Read(26), "Label -> b1\r\nLabel -> b2\r\n");
  EXPECT_EQ(a.Read(26), "Label -> a1\r\nLabel -> a2\r\n");
  EXPECT_EQ(a.Read(1, 50ms), "");
}

TEST_F(LineServerTest, ManyClientsAtOnce) {
  constexpr int kClients = 300;
  std::vector<TestClient> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(Port());
    ASSERT_TRUE(clients.back().Ok());
    // Pace the connects by the accepts: a burst beyond the backlog of 15 would have its
    // connection requests dropped and retried a second later.
    ASSERT_TRUE(Eventually([&] { return server->Connections() == clients.size(); }));
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i].Send("SCALE " + std::to_string(i) + "\n"));
  }
  for (int i = 0; i < kClients; ++i) {
    const std::string want = "Label -> " + std::to_string(i) + "\r\n";
    ASSERT_EQ(clients[i].Read(want.size()), want);
  }
  EXPECT_EQ(server->Connections(), static_cast<size_t>(kClients));
}

TEST_F(LineServerTest, IPv6ListenerServesBesideIPv4) {
  if (!server->HasIPv6()) GTEST_SKIP() << "no IPv6 on this system";
  TestClient v6(Port(), true), v4(Port(), false);
  ASSERT_TRUE(v6.Ok());
  ASSERT_TRUE(v4.Ok());
  ASSERT_TRUE(v6.Send("SCALE six\n"));
  ASSERT_TRUE(v4.Send("SCALE four\n"));
  EXPECT_EQ(v6.Read(14), "Label -> six\r\n");
  EXPECT_EQ(v4.Read(15), "Label -> four\r\n");
}

TEST_F(LineServerTest, ClientLeavingMidLineEndsOnlyItsOwnConnection) {
  TestClient stays(Port());
  {
    TestClient leaves(Port());
    ASSERT_TRUE(leaves.Send("SCALE never answered"));
    ASSERT_TRUE(Eventually([&] { return server->Connections() == 2; }));
  }
  EXPECT_TRUE(Eventually([&] { return server->Connections() == 1; }));
  ASSERT_TRUE(stays.Send(kProbe));
  EXPECT_EQ(stays.Read(kProbeReply.size()), kProbeReply);
}

TEST_F(LineServerTest, IdleClientStaysOpenAndReceivesNothing) {
  TestClient idle(Port());
  EXPECT_EQ(idle.Read(1, 300ms), "");
  EXPECT_TRUE(idle.Send(kProbe));
  EXPECT_EQ(idle.Read(kProbeReply.size()), kProbeReply);
}

TEST_F(LineServerTest, ClientWaitingForRepliesBeforeClosingGetsAllOfThem) {
  TestClient client(Port());
  std::string lines, replies;
  for (int i = 0; i < 2000; ++i) {
    lines += "SCALE " + std::to_string(i) + "\n";
    replies += "Label -> " + std::to_string(i) + "\r\n";
  }
  ASSERT_TRUE(client.Send(lines));
  EXPECT_EQ(client.Read(replies.size()), replies);
}

TEST_F(LineServerTest, StoppingClosesEveryConnectionWithoutReply) {
  TestClient idle(Port()), midLine(Port()), quitting(Port());
  ASSERT_TRUE(midLine.Send("SCALE 1"));
  ASSERT_TRUE(quitting.Send("QUIT\n"));  // its drain waits for the client, which stays
  ASSERT_EQ(quitting.Read(12), "Goodbye...\r\n");
  ASSERT_TRUE(Eventually([&] { return server->Connections() == 3; }));
  const uint16_t port = Port();
  server.reset();
  EXPECT_TRUE(idle.SeesEnd());
  EXPECT_TRUE(midLine.SeesEnd());
  EXPECT_TRUE(quitting.SeesEnd());
  EXPECT_FALSE(TestClient(port).Ok());
}

// After QUIT the server reads on until the client closes, at most for the drain limit,
// whether the client has gone quiet or keeps sending. The server's clock is the test's: the
// limit is the program's, and it passes when the test says so.
TEST(LineServerDrain, ClientThatDoesNotCloseIsCutOffAtTheLimit) {
  EXPECT_EQ(LineServer::kDrainLimit, 30s);  // what the program uses
  ManualClock clock;
  LineServer server(0, LineServer::kDrainLimit, clock);
  TestClient silent(server.DefaultPort()), sending(server.DefaultPort());
  for (TestClient* client : {&silent, &sending}) {
    ASSERT_TRUE(client->Send("QUIT\n"));
    ASSERT_EQ(client->Read(12), "Goodbye...\r\n");
    ASSERT_TRUE(client->SeesEnd());
  }
  // Each is read as its drain begins, then once its bytes come; then each waits out the pace.
  ASSERT_TRUE(Eventually([&] { return server.DrainReads() == 2; })) << server.DrainReads();
  ASSERT_TRUE(silent.Send("SCALE drained\n"));  // read and dropped, no reset
  const std::string chunk(16 * 1024, 'x');
  ASSERT_TRUE(sending.Send(chunk));
  ASSERT_TRUE(Eventually([&] { return server.DrainReads() == 4; })) << server.DrainReads();
  clock.Advance(29s);  // the pace has passed, the limit not yet
  ASSERT_TRUE(Eventually([&] { return server.DrainReads() == 6; })) << server.DrainReads();
  EXPECT_EQ(server.Connections(), 2u);
  // Bytes keep arriving, so the socket is readable whenever the limit's turn comes.
  ASSERT_TRUE(sending.Send(chunk));
  clock.Advance(1s);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool cutOff = false;
  while (!cutOff && std::chrono::steady_clock::now() < deadline) cutOff = !sending.Send(chunk);
  EXPECT_TRUE(cutOff);
  EXPECT_TRUE(Eventually([&] { return server.Connections() == 0; }));
}

// Clients that send without pause after a line too long: the drain ends at the limit for
// each (a socket that is readable at every turn must not outrun the limit) and reads a client
// once a pace at most, rather than at every segment it sends, however long the pace lasts in
// real time: here it passes only when the test moves the clock.
TEST(LineServerDrain, ClientsSendingWithoutPauseAreReadAtAPaceAndCutOffAtTheLimit) {
  constexpr auto kLimit = 1s;
  constexpr auto kPace = 100ms;
  constexpr int kClients = 3;
  ManualClock clock;
  LineServer server(0, kLimit, clock);
  std::vector<TestClient> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(server.DefaultPort());
    // One byte too many, and nothing after it: the drain's first read finds nothing.
    ASSERT_TRUE(clients.back().Send(std::string(LineConnection::kMaxLine + 1, 'x')));
    ASSERT_TRUE(clients.back().SeesEnd());
  }
  ASSERT_TRUE(Eventually([&] { return server.DrainReads() == kClients; })) << server.DrainReads();
  std::atomic<int> cutOff{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> senders;
  struct Join {  // an assertion that returns early still ends the senders, at a far limit
    ManualClock& clock;
    std::vector<std::thread>& senders;
    std::atomic<int>& ended;
    ~Join() {
      for (int tries = 0; ended < static_cast<int>(senders.size()) && tries < 100; ++tries) {
        clock.Advance(1h);
        std::this_thread::sleep_for(10ms);
      }
      for (std::thread& t : senders) t.join();
    }
  } join{clock, senders, ended};
  for (TestClient& client : clients) {
    senders.emplace_back([&] {
      const std::string chunk(64 * 1024, 'x');
      const auto giveUp = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < giveUp) {
        if (!client.Send(chunk)) {
          ++cutOff;
          break;
        }
      }
      ++ended;
    });
  }
  // Each is read once its bytes come, then not again until the pace has passed on the clock.
  ASSERT_TRUE(Eventually([&] { return server.DrainReads() >= 2 * kClients; }));
  for (auto passed = kPace; passed < kLimit; passed += kPace) {
    const uint64_t before = server.DrainReads();
    clock.Advance(kPace);
    ASSERT_TRUE(Eventually([&] { return server.DrainReads() >= before + kClients; }));
  }
  EXPECT_EQ(server.Connections(), static_cast<size_t>(kClients)) << "cut off before the limit";
  clock.Advance(kPace);
  EXPECT_TRUE(Eventually([&] { return cutOff == kClients; }));
  EXPECT_TRUE(Eventually([&] { return server.Connections() == 0; }));
  // One read as the drain starts, one as the bytes come, one a pace after each read that
  // found bytes, one at the limit.
  const uint64_t mostReads = kClients * (kLimit / kPace + 3);
  EXPECT_LE(server.DrainReads(), mostReads);
}

// A client that sends QUIT behind lines whose replies its socket cannot take, and never
// reads: the last replies' write is bounded by the drain's limit too, counted from the QUIT.
TEST(LineServerDrain, ClientThatNeverReadsAfterQuitIsCutOffAtTheLimit) {
  ManualClock clock;
  LineServer server(0, LineServer::kDrainLimit, clock);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A small window and small segments, set before the connect (the server sizes its send
  // buffer by the segment): the replies below do not fit in the window and the server's
  // send buffer together, yet stay under what the server lets wait for a client.
  const int small = 4096, segment = 536;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.DefaultPort());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string lines;
  for (int i = 0; i < 6; ++i) lines += "SCALE " + std::string(16000, 'x') + "\n";
  lines += "QUIT\n";
  ASSERT_EQ(send(fd, lines.data(), lines.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(lines.size()));
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 1; }));
  // The limit counts from the QUIT, which the test cannot see arrive: the clock moves by the
  // limit at each look until the client is cut off.
  EXPECT_TRUE(Eventually([&] {
    clock.Advance(LineServer::kDrainLimit);
    return server.Connections() == 0;
  }));
  close(fd);
}

// Clients that send QUIT and close just when the drain limit runs out, while others connect
// and are served. The limit and the close, seen in one pass of the I/O loop, must neither
// touch the freed connection (ASan) nor close its descriptor number once a fresh connection
// has it (a reset, or a lost reply, for one of the others).
TEST(LineServerDrain, ClientsClosingRightAtTheLimitLeaveOtherConnectionsAlone) {
  constexpr int kRounds = 4;
  constexpr int kQuitters = 150;
  ManualClock clock;
  LineServer server(0, LineServer::kDrainLimit, clock);
  const uint16_t port = server.DefaultPort();

  std::atomic<bool> done{false};
  int served = 0;
  std::vector<std::string> faults;  // the others' thread only, read after the join
  std::thread others;
  struct Join {  // an assertion that returns early still ends the thread
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } join{done, others};
  others = std::thread([&] {
    for (int i = 0; !done; ++i) {
      TestClient c(port);
      const std::string want = "Label -> " + std::to_string(i) + "\r\n";
      const bool sent = c.Ok() && c.Send("SCALE " + std::to_string(i) + "\n");
      const std::string got = sent ? c.Read(want.size()) : "";
      if (got != want) {
        faults.push_back(testing::PrintToString(got) + " for client " + std::to_string(i));
      } else {
        ++served;
      }
    }
  });

  for (int round = 0; round < kRounds; ++round) {
    std::vector<TestClient> quitters;
    for (int i = 0; i < kQuitters; ++i) {
      quitters.emplace_back(port);
      TestClient& q = quitters.back();
      ASSERT_TRUE(q.Send("QUIT\n"));
      ASSERT_EQ(q.Read(12), "Goodbye...\r\n");
      ASSERT_TRUE(q.SeesEnd());
    }
    // Half of them close as the limit passes, half just after it.
    for (size_t i = 0; i < quitters.size(); i += 2) quitters[i].Close();
    clock.Advance(LineServer::kDrainLimit);
    for (size_t i = 1; i < quitters.size(); i += 2) quitters[i].Close();
  }
  done = true;
  others.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_GT(served, 0);
  EXPECT_TRUE(Eventually([&] { return server.Connections() == 0; }));
}

// Resident memory of this process, in KB.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Clients that send lines without ever reading the replies: the server stops reading each
// once a bounded amount waits for it, and gives that memory back when they have gone (the
// allocator's and the sanitizers' own ways of keeping memory aside would hide it).
TEST(LineServerMemory, ClientsThatNeverReadLeaveNothingBehindOnceClosed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory under a sanitizer is the sanitizer's";
#endif
  constexpr int kClients = 50;
  LineServer server(0);
  const long before = ResidentKb();
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.DefaultPort());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    fds.push_back(fd);
    // Paced by the accepts, as beyond the backlog of 15 connects would be retried later.
    ASSERT_TRUE(Eventually([&] { return server.Connections() == fds.size(); }));
  }
  std::string lines;
  for (int i = 0; i < 8192; ++i) lines += "SCALE 1\n";
  // Send until no client's socket takes anything for a while: the server reads none of them.
  int stalled = 0;
  for (int round = 0; round < 2000 && stalled < 50; ++round) {
    bool took = false;
    for (int fd : fds) took |= send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) > 0;
    stalled = took ? 0 : stalled + 1;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(stalled, 50);
  const long held = ResidentKb();
  for (int fd : fds) close(fd);
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 0; }));
  // The Asio loop gives its buffers back to the allocator, which may keep the freed pages of
  // that thread's arena for reuse, more or fewer by how the threads happened to interleave:
  // what is measured is what the server still holds. (The io_uring loop trims by itself.)
  const char* loop = std::getenv("KX_LINE_SERVER_LOOP");
  if (loop != nullptr && std::string(loop) == "asio") malloc_trim(0);
  const long after = ResidentKb();
  RecordProperty("held_kb", std::to_string(held - before));
  // Under 0.4 MB stays on either loop; before, the io_uring loop kept its pool of reply
  // buffers, what the allocator had freed and the pages of its receive buffers (6 to 19 MB).
  EXPECT_LT(after - before, 2 * 1024) << "held " << held - before << " KB while open";
}

TEST(LineServer, PortInUseFailsWithTheDesignedText) {
  LineServer first(0);
  try {
    LineServer second(first.DefaultPort());
    FAIL() << "the second server bound a port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
}

// Out of descriptors, accept fails; the acceptor must neither stop nor spin: it tries again
// once the retry's pace has passed on the server's clock, and takes the waiting client once a
// descriptor is free again.
TEST_F(LineServerTest, AcceptRecoversOnceDescriptorsAreFree) {
  server.emplace(0, LineServer::kDrainLimit, clock);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  close(fillers.back());  // one descriptor for the client; none for the server's accept
  fillers.pop_back();

  TestClient client(Port());
  const bool connected = client.Ok();
  const bool failed = Eventually([&] { return server->AcceptFailures() >= 1; });
  const uint64_t first = server->AcceptFailures();
  clock.Advance(50ms);  // the retry's pace
  const bool retried = Eventually([&] { return server->AcceptFailures() > first; });
  const uint64_t failures = server->AcceptFailures();
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);

  ASSERT_TRUE(connected);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(retried);
  // Once or twice before the clock moved and as often after it (the Asio loop has been seen
  // to count a failure on each of its two listeners), not again and again while it stands.
  EXPECT_LE(failures, 4u);
  clock.Advance(50ms);
  ASSERT_TRUE(client.Send(kProbe));
  EXPECT_EQ(client.Read(kProbeReply.size()), kProbeReply);
}

}  // namespace
