// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The control socket: a ZeroMQ ROUTER bound at start-up and served on a thread of its own.
// `status` is answered on that thread at once; every other request (run, stop, record NAME,
// record off, mark LABEL, and a replay's play, pause, seek, speed and loop) is handed to
// whoever acts on them, and its reply goes out when it is done, while the thread goes on
// serving other clients.
#include <atomic>
#include <chrono>
#include <map>
#include <vector>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "ConnectionLimit.h"
#include "ControlProtocol.h"
#include "EndpointBinding.h"

// The endpoint could not be bound; what() names it and ZeroMQ's reason.
class ControlBindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ControlServer {
 public:
  // Sends one request's reply; may be called from any thread, at most once, also after the
  // server has stopped or gone (the reply is then dropped).
  using Reply = std::function<void(std::string json)>;

  struct Handlers {
    // Control thread; must not wait for the main thread.
    std::function<ControlStatus()> Status;
    // Control thread: hand `request` (any but status) on and return; `reply` is called once it
    // has been acted on.
    std::function<void(const ControlRequest& request, Reply reply)> Act;
  };

  // Requests handed to Act and not yet replied to, at most; more get a "busy" reply.
  static constexpr size_t kMaxPending = 64;
  // A peer that sends a message larger than this is disconnected by ZeroMQ unread.
  static constexpr int64_t kMaxMessageBytes = 64 * 1024;
  // The most parts a request may have: routing frames (one per proxy), a delimiter, a body.
  static constexpr size_t kMaxParts = 64;
  // How long closing still takes requests on their way, to answer them "closing".
  static constexpr std::chrono::milliseconds kClosingGrace{50};
  // How long closing waits for the last replies to leave.
  static constexpr std::chrono::milliseconds kClosingLinger{500};

  // Binds `endpoint` at once, on the caller's thread, as the rules of Endpoint.h say; throws
  // ControlBindError.
  explicit ControlServer(const std::string& endpoint);
  ~ControlServer();  // stops
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // The endpoint as bound (a tcp port given as * or 0 resolved).
  const std::string& Endpoint() const { return endpoint_; }
  // A TCP port asked as "*" or 0, or ipc://*: where it was bound (Endpoint()) is worth telling.
  bool Wildcard() const { return binding_->Wildcard(); }

  void Start(Handlers handlers);
  // Ends the thread. Every request still owed a reply gets one first: its own if it has been
  // acted on, else {"ok":false,"error":"closing"}. Idempotent.
  void Stop();

 private:
  struct Completions;

  void Serve();
  void ServeUntilStopped();
  void HandleOne();
  void SendCompleted();

  zmq::context_t context_{1};
  zmq::socket_t socket_;
  std::unique_ptr<EndpointBinding> binding_;  // removes an ipc socket file of ours at the end
  ConnectionLimit limit_{context_, socket_, CurrentBudget().Control, "control socket"};
  std::string endpoint_;
  Handlers handlers_;
  std::shared_ptr<Completions> completions_;
  std::atomic<bool> stop_{false};
  // Requests handed to Act and not replied to yet, by number, with their routing frames.
  // Control thread only.
  std::map<uint64_t, std::vector<zmq::message_t>> owed_;
  uint64_t nextRequest_ = 0;
  bool closing_ = false;  // control thread only: every request is answered "closing"
  std::thread thread_;
};
