// SPDX-License-Identifier: GPL-3.0-or-later
// How long a status request takes on the control socket (ipc://, a REQ client), alone and
// while another client floods the socket with status requests it never reads, and while a
// run request waits on a window that does not answer. The goal is a reply within 100 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "ControlServer.h"

namespace {

std::string Endpoint() {
  return "ipc://" + (std::filesystem::temp_directory_path() / ("kx-bench-control-" + std::to_string(getpid())))
                        .string();
}

ControlServer::Handlers Handlers() {
  ControlServer::Handlers h;
  h.Status = [] {
    ControlStatus s;
    s.Running = true;
    s.Source = RunSource::Board;
    s.RecordTarget = "data/take.wav";
    RunStatus::Recording r;
    r.FileOpen = true;
    r.Path = "data/take-2.wav";
    r.Bytes = 4096;
    r.FramesWritten = 1234;
    s.Recorder = r;
    return s;
  };
  h.Act = [](const ControlRequest&, const ControlServer::Reply&) {};  // a window that never answers
  return h;
}

void StatusRoundTrip(benchmark::State& state) {
  const bool flood = state.range(0) != 0;
  ControlServer server(Endpoint());
  server.Start(Handlers());
  zmq::context_t context;
  std::atomic<bool> stop{false};
  std::thread flooder;
  if (flood) {
    flooder = std::thread([&] {
      zmq::socket_t s(context, zmq::socket_type::dealer);
      s.set(zmq::sockopt::linger, 0);
      s.connect(server.Endpoint());
      s.send(zmq::buffer(std::string("run")));  // waits for the window for ever
      while (!stop.load()) s.send(zmq::buffer(std::string("status")), zmq::send_flags::dontwait);
    });
  }
  zmq::socket_t client(context, zmq::socket_type::req);
  client.set(zmq::sockopt::linger, 0);
  client.connect(server.Endpoint());
  zmq::message_t reply;
  std::vector<double> ms;  // each round trip, for the tail the mean hides
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    client.send(zmq::buffer(std::string("status")));
    if (!client.recv(reply)) state.SkipWithError("no reply");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  stop.store(true);
  if (flooder.joinable()) flooder.join();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
  }
}
BENCHMARK(StatusRoundTrip)->ArgName("flood")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
