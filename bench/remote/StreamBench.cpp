// SPDX-License-Identifier: GPL-3.0-or-later
// How fast the stream publisher moves the board's frames (1024 scans x 8 channels) through
// its queue to subscribers on loopback TCP: frames/s delivered to every one of N subscribers,
// and that rate as a multiple of the board's 33.57 frames/s. The producer offers a frame only
// while the queue has room for it, so nothing is dropped and the figure is what arrives.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <thread>
#include <vector>

#include <zmq_addon.hpp>

#include "StreamPublisher.h"

namespace {

constexpr int kScans = 1024;
constexpr int kChannels = 8;
constexpr double kRealFramesPerSecond = 34375.0 / kScans;

// Each run numbered anew, as the program numbers them, so a subscriber tells the runs apart.
RunShape BoardShape() {
  static uint64_t runs = 0;
  RunShape run;
  run.Run = ++runs;
  run.ScanRate = 34375;
  run.ChannelCount = kChannels;
  run.ScansPerFrame = kScans;
  for (uint32_t i = 0; i < kChannels; ++i) run.ChannelList.push_back(i);
  run.InputRange = "+-10 V";
  return run;
}

void BM_PublishToSubscribers(benchmark::State& state) {
  const auto subscribers = static_cast<size_t>(state.range(0));
  StreamPublisher::Options options;
  options.SendHighWaterMark = 0;  // the pacing below bounds what is in flight
  StreamPublisher publisher("tcp://127.0.0.1:*", options);

  zmq::context_t context(2);
  std::vector<zmq::socket_t> subs;
  for (size_t i = 0; i < subscribers; ++i) {
    subs.emplace_back(context, zmq::socket_type::sub);
    subs.back().set(zmq::sockopt::subscribe, "");
    subs.back().set(zmq::sockopt::rcvhwm, 0);
    subs.back().connect(publisher.Endpoint());
  }
  // The fewest frames of the measured run that any subscriber has received; one thread serves
  // them all. Empty runs before it let the subscriptions reach the publisher.
  std::atomic<int64_t> slowest{0};
  std::atomic<bool> done{false};
  std::atomic<bool> warm{false};  // every subscriber has seen a run start
  std::atomic<int64_t> measured{-1};
  std::thread receiver([&] {
    std::vector<int64_t> received(subscribers, 0);
    std::vector<int64_t> runs(subscribers, 0);  // the run each last saw start
    std::vector<zmq::pollitem_t> items;
    for (auto& s : subs) items.push_back({s.handle(), 0, ZMQ_POLLIN, 0});
    std::vector<zmq::message_t> parts;
    while (!done.load()) {
      zmq::poll(items, std::chrono::milliseconds(20));
      for (size_t i = 0; i < subscribers; ++i) {
        if ((items[i].revents & ZMQ_POLLIN) == 0) continue;
        while (true) {
          parts.clear();
          if (!zmq::recv_multipart(subs[i], std::back_inserter(parts), zmq::recv_flags::dontwait)) break;
          if (parts[0].to_string_view() == "frame") {
            ++received[i];
          } else if (const std::string json = parts[1].to_string(); json.find("\"start\"") != std::string::npos) {
            runs[i] = std::stoll(json.substr(json.find("\"run\":") + 6));
            received[i] = 0;
          }
        }
      }
      int64_t least = INT64_MAX;
      for (size_t i = 0; i < subscribers; ++i)
        least = std::min(least, runs[i] == measured.load() ? received[i] : int64_t{0});
      if (least != slowest.load()) {
        slowest.store(least);
        slowest.notify_all();
      }
      warm.store(*std::min_element(runs.begin(), runs.end()) >= 1);
    }
  });
  const std::vector<double> volts(kScans * kChannels, 1.25);
  while (!warm.load()) {
    publisher.BeginRun(BoardShape());
    publisher.EndRun("");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  publisher.BeginRun(BoardShape());
  measured.store(static_cast<int64_t>(publisher.Stats().Run));
  const int64_t inFlight = 32;  // fewer than the queue's slots: nothing is dropped
  int64_t offered = 0;
  // Each iteration: a batch of frames, all delivered to every subscriber.
  const int64_t batch = 1000;
  for (auto _ : state) {
    for (int64_t f = 0; f < batch; ++f) {
      // Waits without spinning: on a shared machine a spin takes the cores being measured.
      for (int64_t seen = slowest.load(); offered - seen >= inFlight; seen = slowest.load()) slowest.wait(seen);
      publisher.Offer(TapFrame{volts.data(), kScans, 0, {}});
      ++offered;
    }
    for (int64_t seen = slowest.load(); seen < offered; seen = slowest.load()) slowest.wait(seen);
  }
  publisher.EndRun("");
  done.store(true);
  receiver.join();
  const auto dropped = publisher.Stats().FramesDropped;
  const int64_t frames = state.iterations() * batch;
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * kScans * kChannels * 4 * static_cast<int64_t>(subscribers));
  state.counters["x_real_rate"] =
      benchmark::Counter(static_cast<double>(frames) / kRealFramesPerSecond, benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_PublishToSubscribers)->Arg(1)->Arg(10)->Arg(50)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// What the stream's thread writes for each frame of the demo board's signal besides its
// samples: the frame's header, and the message of its 30 events (5 rising and 5 falling
// crossings of each of three levels).
void BM_FrameTexts(benchmark::State& state) {
  const RunShape shape = BoardShape();
  std::vector<FrameEvent> events;
  for (int i = 0; i < 30; ++i) {
    FrameEvent e;
    e.Scan = 1'000'000 + i * 34;
    e.TimeNs = 1'797'471'367'562'044'213 + i * 989'000;
    e.Source = static_cast<EventSource>(i % 3);
    e.Kind = i % 2 == 0 ? EventKind::Rising : EventKind::Falling;
    e.Level = 2.5 - 1.25 * (i % 3);
    e.Value = e.Level + 0.0123456789 * (i + 1);
    events.push_back(e);
  }
  const bool withEvents = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string header = FrameHeaderJson(shape, 12345, 12345 * 1024, kScans, 1'797'471'367'562'044'213);
    bytes += header.size();
    if (withEvents) bytes += EventsJson(shape.Run, events).size();
    benchmark::DoNotOptimize(header);
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_FrameTexts)->ArgName("events")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
