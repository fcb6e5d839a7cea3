// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A ZeroMQ client whose handshake's outcome is read from its own monitor: admitted, refused
// (with the status a ZAP handler or the stream gave), or nothing within 10 s.
#include <cstring>
#include <ostream>
#include <string>
#include <zmq.hpp>

// The constructor starts monitoring before it connects, so the outcome of even a very quick
// handshake waits in the monitor socket until Wait reads it. Wait takes a single event and turns
// it into an Outcome; a refusal also fills refusalStatus, which stays 0 otherwise. Clients that
// share a context need different numbers, because the number makes the inproc address of the
// monitor unique.
enum class Outcome { Admitted, Refused, Nothing };
inline std::ostream& operator<<(std::ostream& out, Outcome o) {
  return out << (o == Outcome::Admitted ? "admitted" : o == Outcome::Refused ? "refused" : "no handshake outcome");
}

struct HandshakeClient {
  zmq::socket_t socket;
  zmq::socket_t monitor;
  int refusalStatus = 0;

  HandshakeClient(zmq::context_t& context, zmq::socket_type type, const std::string& endpoint, int number)
      : socket(context, type), monitor(context, zmq::socket_type::pair) {
    socket.set(zmq::sockopt::linger, 0);
    const std::string events = "inproc://client-events-" + std::to_string(number);
    zmq_socket_monitor(socket.handle(), events.c_str(),
                       ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH);
    monitor.connect(events);
    socket.connect(endpoint);
  }
  ~HandshakeClient() { zmq_socket_monitor(socket.handle(), nullptr, 0); }

  Outcome Wait() {
    monitor.set(zmq::sockopt::rcvtimeo, 10000);
    zmq::message_t event, address;
    if (!monitor.recv(event) || !monitor.recv(address)) return Outcome::Nothing;
    uint16_t kind = 0;
    uint32_t value = 0;
    std::memcpy(&kind, event.data(), sizeof kind);
    // The event frame holds a 16-bit event number followed directly by a 32-bit value, so the
    // value starts at byte 2, unaligned, and is copied out.
    std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof kind, sizeof value);
    if (kind == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) return Outcome::Admitted;
    refusalStatus = static_cast<int>(value);
    return Outcome::Refused;
  }
};
