// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "ConnectionLimit.h"
#include "EndpointBinding.h"
#include "QueuedFrameTap.h"
#include "StreamMessages.h"
#include "WakeFd.h"

// The log line of a run's end when the publisher's queue had no room for some frames.
std::string StreamDroppedLine(uint64_t frames);

// A ZeroMQ endpoint that is refused or could not be bound; what() is the reason.
class StreamBindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A frame tap that publishes every frame of every run to ZeroMQ subscribers (SUB sockets;
// messages: StreamMessages.h) on a publisher thread of its own, so the acquisition never waits
// for the network: a frame the queue has no room for is dropped and counted. A subscriber that
// falls behind loses messages at its high-water mark; the others, and the acquisition, never
// notice.
//
// The socket is a ZMQ_STREAM socket that speaks ZMTP to the subscribers itself
// (SubscriberWire.h), so that what a subscriber costs is bounded whatever it sends: the
// subscriptions that can match one of our topics, at most one incomplete frame of its input,
// its unread input (ZMQ_RCVHWM pieces) and the frames queued to it (the send high-water mark).
// To a subscriber it is a PUB socket.
//
// Threads: constructed and destroyed on one thread (the program's main); the tap's calls as
// FrameTap says. The socket is used by the publisher thread only (kx-stream), which lives as
// long as the publisher and serves the subscribers' handshakes and subscriptions between runs
// too.
class StreamPublisher : public QueuedFrameTap {
 public:
  struct Options {
    double QueueSeconds = 2.0;  // room in the queue, in seconds of data
    // Frames a subscriber may fall behind before it loses frames (ZeroMQ's send high-water
    // mark counts whole messages): about 4 s at the board's 33.6 frames/s, 4 MB a subscriber.
    int SendHighWaterMark = 128;
    // How long closing waits for messages still queued to subscribers.
    std::chrono::milliseconds Linger{200};
    // Subscribers connected at once, at most; one past it is disconnected as it connects.
    // 0: the stream's share of the open-file limit (ConnectionLimit.h).
    size_t MaxSubscribers = 0;
  };

  // Binds the socket at once, as the rules of Endpoint.h say; throws StreamBindError when
  // `endpoint` is refused or cannot be bound.
  explicit StreamPublisher(const std::string& endpoint);
  StreamPublisher(const std::string& endpoint, Options options);
  ~StreamPublisher() override;  // ends a run still open, as EndRun("") would
  StreamPublisher(const StreamPublisher&) = delete;
  StreamPublisher& operator=(const StreamPublisher&) = delete;

  const char* Name() const override { return "streaming"; }
  void AddTo(RunStatus& status) const override { status.Stream = Stats(); }
  // The current or last run so far. Any thread.
  RunStatus::Streaming Stats() const;
  const std::string& Endpoint() const { return endpoint_; }
  // A TCP port asked as "*" or 0, or ipc://*: where it was bound (Endpoint()) is worth telling.
  bool Wildcard() const { return binding_->Wildcard(); }

  // Input a subscriber may have sent and the publisher not yet read, in pieces of at most
  // 8 KiB (ZeroMQ's read size): ZMQ_RCVHWM.
  static constexpr int kReceiveHighWaterMark = 16;

 private:
  // A run's start message goes out first; its end message after its last frame. The lines:
  // "Streaming dropped <n> frames" when n > 0.
  void Begun(const RunShape& run) override;
  void Notify() override { wake_.Wake(); }
  void FrameQueued() override { wake_.Wake(); }
  std::vector<std::string> Finished(const std::string& endReason) override;
  void PublisherMain();

  Options options_;
  zmq::context_t context_{1};
  zmq::socket_t socket_;
  std::unique_ptr<EndpointBinding> binding_;
  std::string endpoint_;
  WakeFd wake_;  // the producer's news for the publisher thread
  std::thread publisher_;
  std::atomic<bool> stop_{false};

  // Published for Stats().
  std::atomic<bool> streaming_{false};
  std::atomic<uint64_t> run_{0};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> subscribers_{0};  // connected and not refused
};
