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
#include "RecordingFiles.h"

namespace {

using namespace std::chrono_literals;

enum class Outcome { Admitted, Refused, Nothing };
std::ostream& operator<<(std::ostream& out, Outcome o) {
  return out << (o == Outcome::Admitted ? "admitted" : o == Outcome::Refused ? "refused" : "no handshake outcome");
}

// A client whose handshake's outcome is read from its own monitor.
struct Client {
  zmq::socket_t socket;
  zmq::socket_t monitor;
  int refusalStatus = 0;

  Client(zmq::context_t& context, zmq::socket_type type, const std::string& endpoint, int number)
      : socket(context, type), monitor(context, zmq::socket_type::pair) {
    socket.set(zmq::sockopt::linger, 0);
    const std::string events = "inproc://client-events-" + std::to_string(number);
    zmq_socket_monitor(socket.handle(), events.c_str(),
                       ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH);
    monitor.connect(events);
    socket.connect(endpoint);
  }
  ~Client() { zmq_socket_monitor(socket.handle(), nullptr, 0); }

  Outcome Wait() {
    monitor.set(zmq::sockopt::rcvtimeo, 10000);
    zmq::message_t event, address;
    if (!monitor.recv(event) || !monitor.recv(address)) return Outcome::Nothing;
    uint16_t kind = 0;
    uint32_t value = 0;
    std::memcpy(&kind, event.data(), sizeof kind);
    std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof kind, sizeof value);
    if (kind == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) return Outcome::Admitted;
    refusalStatus = static_cast<int>(value);
    return Outcome::Refused;
  }
};

TEST(ConnectionLimit, ClientsPastTheShareAreRefusedAndOneThatLeavesMakesRoom) {
  const struct {
    const char* name;
    zmq::socket_type server, client;
  } cases[] = {
      {"stream", zmq::socket_type::pub, zmq::socket_type::sub},
      {"control", zmq::socket_type::router, zmq::socket_type::req},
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
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<Client>(clientContext, c.client, endpoint, number++));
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
      auto newcomer = std::make_unique<Client>(clientContext, c.client, endpoint, number++);
      outcome = newcomer->Wait();
      if (outcome == Outcome::Admitted) clients.push_back(std::move(newcomer));
    }
    ASSERT_EQ(outcome, Outcome::Admitted);
    clients.push_back(std::make_unique<Client>(clientContext, c.client, endpoint, number++));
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
  }
  // So low that the program hardly starts: still one client on each socket.
  const DescriptorBudget tiny = BudgetFor(20);
  EXPECT_EQ(tiny.Control, 1u);
  EXPECT_EQ(tiny.Stream, 1u);
}

}  // namespace
