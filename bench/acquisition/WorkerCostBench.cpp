// SPDX-License-Identifier: GPL-3.0-or-later
// CPU time of the acquisition worker per frame, on the demo board: waiting for the event,
// KxGetEvents, KxGetFrame, KxConvertToVolts, the re-arm, the recorder's copy of the frame and
// the charts' latest-frame slot, at the real rate. The GUI thread (this
// one) serves the queued draws with a chart stand-in that does nothing.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "Board.h"
#include "DriverLoader.h"
#include "Recorder.h"
#include "TKestrixThread.h"

namespace {

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_WorkerPerFrame(benchmark::State& state) {
  const bool recording = state.range(0) != 0;
  constexpr uint64_t kFrames = 200;
  DriverLoader driver(KX_DEMO_LIBRARY);
  if (!driver.Loaded()) {
    state.SkipWithError("the demo board library did not load");
    return;
  }
  const KxDriverApi api = driver.Api();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kx-worker-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Recorder::Options options;
  options.Path = (dir / "bench.wav").string();
  Recorder recorder(options);

  AutoResetEvent wake;
  std::atomic<int32_t> running{0};
  VoltsBufferPtr volts;
  std::atomic<clockid_t> workerClock{0};
  std::atomic<bool> clockKnown{false};
  TKestrixThread::Wiring w;
  w.Api = &api;
  w.AcquireEvent = &wake;
  w.Running = &running;
  w.VoltsBuffer = &volts;
  w.Log = [](std::string_view line) {
    // Only a run that ended early is worth showing (e.g. an overrun on a loaded machine).
    if (line.rfind("Acquisition ended", 0) == 0) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  w.PlotFrame = [](const double*, int32_t) {};
  FrameTaps taps;
  if (recording) taps.Set({&recorder});
  w.Taps = &taps;
  w.AcquisitionStarted = [&] {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    workerClock = clock;
    clockKnown = true;
  };
  bool runEnded = false;  // GUI thread
  w.RunEnded = [&](bool, const std::string&) { runEnded = true; };
  TKestrixThread worker(std::move(w));
  worker.Start();

  double cpu = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    TAinContext& ctx = worker.AinContext;
    if (InitBoard(api, &ctx, volts, [](std::string_view) {}) != 1) {
      state.SkipWithError("InitBoard failed");
      break;
    }
    running = 1;
    clockKnown = false;
    runEnded = false;
    wake.Set();
    auto serve = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); QThread::usleep(500); };
    while (!runEnded && (!clockKnown || worker.Counters().Frames < 10)) serve();
    const uint64_t firstFrames = worker.Counters().Frames;
    const double firstCpu = CpuSeconds(workerClock);
    while (!runEnded && worker.Counters().Frames < firstFrames + kFrames) serve();
    cpu += CpuSeconds(workerClock) - firstCpu;
    frames += worker.Counters().Frames - firstFrames;
    ctx.StopRequested = 1;
    running = 0;
    while (!runEnded) serve();
    CloseBoard(api, &ctx, volts);
  }
  worker.Terminate();
  wake.Set();
  worker.WaitForServing();
  std::filesystem::remove_all(dir);
  state.counters["worker_us_per_frame"] = frames ? 1e6 * cpu / static_cast<double>(frames) : 0.0;
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_WorkerPerFrame)->Arg(0)->Arg(1)->ArgName("recording")->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
