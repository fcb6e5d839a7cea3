// SPDX-License-Identifier: GPL-3.0-or-later
// The stream publisher with a real ZMTP 2.0 subscriber (JeroMQ 0.3.6, as Debian ships it, in a
// JVM of its own) beside a pyzmq one (libzmq 4, ZMTP 3.1): both get the same messages.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "StreamPublisher.h"

namespace {

using namespace std::chrono_literals;

// A client program with its standard output read line by line and its standard error kept.
class Client {
 public:
  Client(const std::string& path, std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Client() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Takes what the client has written, waiting at most `wait` for the first of it.
  void Read(std::chrono::milliseconds wait) {
    pollfd fds[] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) (i == 0 ? partial_ : err).append(buffer, static_cast<size_t>(n));
    }
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
      lines.push_back(partial_.substr(0, nl));
  }

  std::vector<std::string> lines;  // whole lines of its standard output
  std::string err;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string partial_;
};

// A message as the clients print it: its parts in hex, separated by spaces.
std::vector<std::string> Parts(const std::string& line) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      parts.emplace_back();
    } else if (i + 1 < line.size()) {
      parts.back() += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      ++i;
    }
  }
  return parts;
}

bool OfRun(const std::vector<std::string>& message, uint64_t run) {
  const std::string key = "\"run\":" + std::to_string(run);
  if (message.size() < 2) return false;
  const size_t at = message[1].find(key);
  return at != std::string::npos && at + key.size() < message[1].size() &&
         (message[1][at + key.size()] == ',' || message[1][at + key.size()] == '}');
}

bool IsEnd(const std::vector<std::string>& message) {
  return message.size() == 2 && message[0] == "run" && message[1].starts_with(R"({"event":"end")");
}

// The messages of run `run` that `client` has printed; `ended`: its end is among them.
std::vector<std::vector<std::string>> MessagesOf(const Client& client, uint64_t run, bool& ended) {
  std::vector<std::vector<std::string>> messages;
  ended = false;
  for (const std::string& line : client.lines) {
    if (line.starts_with("version ")) continue;
    std::vector<std::string> message = Parts(line);
    if (!OfRun(message, run)) continue;
    ended = ended || IsEnd(message);
    messages.push_back(std::move(message));
  }
  return messages;
}

RunShape Shape(uint64_t number) {
  RunShape run;
  run.Run = number;
  run.ScanRate = 34375;
  run.ChannelCount = 8;
  run.ScansPerFrame = 64;  // 2 KiB of samples: a long frame on the wire
  for (uint32_t i = 0; i < 8; ++i) run.ChannelList.push_back(i);
  run.InputRange = "+-10 V";
  return run;
}

// A JeroMQ 0.3.6 subscriber (it stands for libzmq 3.2: ZMTP 2.0) joins, and receives a run's
// start, its frames, their events and its end exactly as a pyzmq subscriber does.
TEST(StreamPublisher, AZmtp20SubscriberGetsWhatAZmtp31SubscriberGets) {
  StreamPublisher::Options options;
  options.SendHighWaterMark = 0;  // no losses past the queue
  StreamPublisher publisher("tcp://127.0.0.1:*", options);
  Client jeromq(KX_JAVA, {"-cp", KX_JEROMQ_JAR, KX_JEROMQ_SUBSCRIBER, publisher.Endpoint()});
  Client pyzmq(KX_PYTHON, {KX_PYZMQ_SUBSCRIBER, publisher.Endpoint()});
  Client* clients[] = {&jeromq, &pyzmq};

  // Both have joined once each has seen a run end; the JVM takes a few seconds to start.
  auto joined = [](const Client& c) {
    for (const std::string& line : c.lines)
      if (!line.starts_with("version ") && IsEnd(Parts(line))) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!(joined(jeromq) && joined(pyzmq)) && std::chrono::steady_clock::now() < deadline) {
    publisher.BeginRun(Shape(publisher.Stats().Run + 1));
    publisher.EndRun("");
    for (Client* c : clients) c->Read(20ms);
  }
  ASSERT_FALSE(jeromq.lines.empty()) << jeromq.err;
  EXPECT_TRUE(jeromq.lines[0].starts_with("version 3.")) << "not a library of the ZMTP 2.0 era: " << jeromq.lines[0];
  ASSERT_TRUE(joined(pyzmq)) << pyzmq.err;
  ASSERT_TRUE(joined(jeromq)) << "the JeroMQ subscriber got no run\n" << jeromq.err;

  const uint64_t run = publisher.Stats().Run + 1;
  publisher.BeginRun(Shape(run));
  std::vector<double> volts(8 * 64);
  const std::vector<FrameEvent> found = {FrameEvent{5, 1, EventSource::Limit1, EventKind::Rising, 0.5, 1.0, {}}};
  constexpr int kFrames = 10;
  for (int f = 0; f < kFrames; ++f) {
    for (size_t i = 0; i < volts.size(); ++i) volts[i] = f + static_cast<double>(i) / 512;
    publisher.Offer(TapFrame{.Volts = volts.data(), .Scans = 64, .Events = f % 3 == 0 ? found : std::vector<FrameEvent>{}, .FirstScan = f * 64});
  }
  EXPECT_TRUE(publisher.EndRun("").empty());

  std::vector<std::vector<std::string>> got[2];
  for (int i = 0; i < 2; ++i) {
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      got[i] = MessagesOf(*clients[i], run, ended);
      if (ended || std::chrono::steady_clock::now() > until) break;
      clients[i]->Read(100ms);
    }
    ASSERT_TRUE(ended) << (i == 0 ? "JeroMQ" : "pyzmq") << " did not get the run's end\n" << clients[i]->err;
  }
  // The start, each frame (8 channels x 64 scans of float32) with the events of every third
  // right after it, and the end.
  ASSERT_EQ(got[1].size(), 1u + kFrames + 4 + 1);
  EXPECT_EQ(got[1][1][0], "frame");
  EXPECT_EQ(got[1][1][2].size(), 8u * 64 * 4);
  EXPECT_EQ(got[1][2][0], "event");
  EXPECT_TRUE(got[0] == got[1]) << "JeroMQ got " << got[0].size() << " messages of the run, pyzmq " << got[1].size();
}

}  // namespace
