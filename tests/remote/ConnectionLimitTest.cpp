// SPDX-License-Identifier: GPL-3.0-or-later
// A bound socket's share of the descriptors, with real ZeroMQ clients on an ipc:// endpoint:
// clients past the share are refused in the handshake, a client that leaves makes room for
// another, and the shares never add up to more than the open-file limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "ConnectionLimit.h"
#include "HandshakeClient.h"
#include "RecordingFiles.h"

namespace {

using namespace std::chrono_literals;

TEST(ConnectionLimit, ClientsPastTheShareAreRefusedAndOneThatLeavesMakesRoom) {
  // The control socket's limit (the stream, which speaks ZeroMQ's wire protocol itself,
  // refuses in its own handshake: StreamPublisherTest).
  const struct {
    const char* name;
    zmq::socket_type server, client;
  } cases[] = {
      {"control", zmq::socket_type::router, zmq::socket_type::req},
      {"any bound socket", zmq::socket_type::pub, zmq::socket_type::sub},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string endpoint = "ipc://" + (dir / "socket");
    zmq::context_t serverContext;
    zmq::socket_t server(serverContext, c.server);
    server.set(zmq::sockopt::linger, 0);
    auto limit = std::make_unique<ConnectionLimit>(serverContext, server, 3, c.name);
    server.bind(endpoint);

    zmq::context_t clientContext;
    int number = 0;
    std::vector<std::unique_ptr<HandshakeClient>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<HandshakeClient>(clientContext, c.client, endpoint, number++));
      EXPECT_EQ(clients.back()->Wait(), i < 3 ? Outcome::Admitted : Outcome::Refused) << "client " << i;
    }
    EXPECT_EQ(clients[4]->refusalStatus, 400);
    EXPECT_EQ(limit->Refused(), 2u);

    // The server learns of the leaving client a little later: newcomers are refused until then.
    clients.erase(clients.begin());
    Outcome outcome = Outcome::Refused;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int tries = 0; tries < 1000 && outcome == Outcome::Refused && std::chrono::steady_clock::now() < deadline;
         ++tries) {
      auto newcomer = std::make_unique<HandshakeClient>(clientContext, c.client, endpoint, number++);
      outcome = newcomer->Wait();
      if (outcome == Outcome::Admitted) clients.push_back(std::move(newcomer));
    }
    ASSERT_EQ(outcome, Outcome::Admitted);
    clients.push_back(std::make_unique<HandshakeClient>(clientContext, c.client, endpoint, number++));
    EXPECT_EQ(clients.back()->Wait(), Outcome::Refused);

    // Ends with clients still connected, as the program does.
    limit.reset();
  }
}

TEST(DescriptorBudget, TheSharesAndTheReserveFitInTheLimit) {
  for (size_t limit : {64u, 100u, 256u, 1024u, 4096u, 20000u, 524288u, 1048576u}) {
    const DescriptorBudget b = BudgetFor(limit);
    SCOPED_TRACE(limit);
    EXPECT_LE(b.Reserve + b.Control + b.Stream, limit);
    EXPECT_GE(b.Reserve, 48u);
    EXPECT_GE(b.Control, 1u);
    EXPECT_LE(b.Control, 64u);
    EXPECT_GE(b.Stream, b.Control);
    EXPECT_GE(b.Web, 1u);
    EXPECT_LE(b.Web, std::min<size_t>(b.Reserve / 4, 64));
  }
  // So low that the program hardly starts: still one client on each socket.
  const DescriptorBudget tiny = BudgetFor(20);
  EXPECT_EQ(tiny.Control, 1u);
  EXPECT_EQ(tiny.Stream, 1u);
  EXPECT_GE(tiny.Web, 1u);
  EXPECT_LE(tiny.Web, 20u / 4);
}

}  // namespace
