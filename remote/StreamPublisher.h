#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "ConnectionLimit.h"
#include "FrameQueue.h"
#include "StreamMessages.h"

// The log line of a run's end when the publisher's queue had no room for some frames.
std::string StreamDroppedLine(uint64_t frames);

// A ZeroMQ endpoint that could not be bound; what() is ZeroMQ's reason.
class StreamBindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Publishes every frame of every run on a ZeroMQ PUB socket (messages: StreamMessages.h), on
// a publisher thread of its own per run, so the acquisition never waits for the network: a
// frame is copied into a bounded queue of preallocated slots or, when the queue is full,
// dropped and counted. A subscriber that falls behind loses messages at its high-water mark;
// the others, and the acquisition, never notice.
//
// Threads: constructed and destroyed on one thread (the program's main). BeginRun, Offer and
// EndRun come from one producer thread (the acquisition worker), one run at a time. The socket
// is used by the run's publisher thread only, between BeginRun and EndRun. Stats() may be
// called from any thread.
class StreamPublisher {
 public:
  struct Options {
    double QueueSeconds = 2.0;  // room in the queue, in seconds of data
    // Frames a subscriber may fall behind before it loses frames (ZeroMQ's send high-water
    // mark counts whole messages): about 4 s at the board's 33.6 frames/s, 4 MB a subscriber.
    int SendHighWaterMark = 128;
    // How long closing waits for messages still queued to subscribers.
    std::chrono::milliseconds Linger{200};
  };

  struct Statistics {
    std::string Endpoint;          // as bound (a wildcard port resolved)
    bool Streaming = false;        // a run is being published
    uint64_t Run = 0;              // the current or last run, counting from 1; 0 before any
    uint64_t FramesPublished = 0;  // of that run
    uint64_t FramesDropped = 0;    // of that run, for want of room in the queue
  };

  // Binds the PUB socket at once; throws StreamBindError when `endpoint` cannot be bound.
  explicit StreamPublisher(const std::string& endpoint);
  StreamPublisher(const std::string& endpoint, Options options);
  ~StreamPublisher();  // ends a run still open, as EndRun("") would
  StreamPublisher(const StreamPublisher&) = delete;
  StreamPublisher& operator=(const StreamPublisher&) = delete;

  // Producer: a run begins; its start message goes out first.
  void BeginRun(const StreamRun& run);
  // Producer: one frame of `scans` scans (at most the run's ScansPerFrame). Never waits.
  void Offer(const double* volts, int32_t scans);
  // Producer: the run ends (`endReason` as in RunEndJson); waits until every queued frame and
  // the end message are handed to ZeroMQ. Returns the lines to log: "Streaming dropped <n>
  // frames" when n > 0. None when no run was begun.
  std::vector<std::string> EndRun(const std::string& endReason);

  bool RunOpen() const { return publisher_.joinable(); }  // producer thread
  Statistics Stats() const;
  const std::string& Endpoint() const { return endpoint_; }

 private:
  void PublisherMain(uint64_t run, StreamRun shape);
  // False when ZeroMQ refused the message (the context is ending).
  bool Send(const std::string& topic, const std::string& json, zmq::message_t* samples);

  Options options_;
  zmq::context_t context_{1};
  zmq::socket_t socket_;
  ConnectionLimit limit_{context_, socket_, CurrentBudget().Stream, "stream"};
  std::string endpoint_;
  std::thread publisher_;

  FrameQueue queue_;
  std::atomic<bool> ending_{false};
  std::string endReason_;  // written by the producer before ending_, read by the publisher after

  // Producer only.

  // Published for Stats().
  std::atomic<bool> streaming_{false};
  std::atomic<uint64_t> run_{0};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> dropped_{0};
};
