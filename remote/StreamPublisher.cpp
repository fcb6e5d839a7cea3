#include "StreamPublisher.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

namespace {

int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// libzmq takes a TCP port past 65535 modulo 65536 and binds that other port; such an endpoint
// is refused here instead.
bool PortInRange(const std::string& endpoint) {
  if (endpoint.rfind("tcp://", 0) != 0) return true;
  const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return true;  // "*" or not a number: libzmq judges these itself
  return port.size() <= 5 && std::stoul(port) <= 65535;
}

}  // namespace

std::string StreamDroppedLine(uint64_t frames) {
  return "Streaming dropped " + std::to_string(frames) + " frames";
}

StreamPublisher::StreamPublisher(const std::string& endpoint) : StreamPublisher(endpoint, Options{}) {}

StreamPublisher::StreamPublisher(const std::string& endpoint, Options options)
    : options_(options), socket_(context_, zmq::socket_type::pub) {
  socket_.set(zmq::sockopt::sndhwm, options_.SendHighWaterMark);
  socket_.set(zmq::sockopt::linger, static_cast<int>(options_.Linger.count()));
  if (!PortInRange(endpoint)) throw StreamBindError("Invalid argument (port out of range)");
  try {
    socket_.bind(endpoint);
  } catch (const zmq::error_t& e) {
    throw StreamBindError(e.what());
  }
  endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
}

StreamPublisher::~StreamPublisher() {
  if (RunOpen()) EndRun("");
}

void StreamPublisher::BeginRun(const StreamRun& run) {
  if (RunOpen()) EndRun("");  // a run that was never ended (its worker failed) ends here
  queue_.Begin(options_.QueueSeconds, run.ScanRate, run.ScansPerFrame, run.ChannelCount);
  ending_.store(false);
  endReason_.clear();
  published_.store(0);
  dropped_.store(0);
  const uint64_t number = run_.load() + 1;
  // A thread that cannot be made (it throws) leaves no run counted or shown as streaming.
  publisher_ = std::thread([this, number, run] { PublisherMain(number, run); });
  run_.store(number);
  streaming_.store(true);
}

void StreamPublisher::Offer(const double* volts, int32_t scans) {
  if (!RunOpen()) return;
  FrameSlot* slot = queue_.Copy(volts, scans);
  if (slot == nullptr) {
    dropped_.fetch_add(1);
    return;
  }
  slot->TimeNs = WallClockNs();
  queue_.Publish();
}

std::vector<std::string> StreamPublisher::EndRun(const std::string& endReason) {
  if (!RunOpen()) return {};
  endReason_ = endReason;
  ending_.store(true, std::memory_order_release);
  queue_.Wake();
  publisher_.join();
  streaming_.store(false);
  const uint64_t dropped = dropped_.load();
  if (dropped == 0) return {};
  return {StreamDroppedLine(dropped)};
}

StreamPublisher::Statistics StreamPublisher::Stats() const {
  Statistics s;
  s.Endpoint = endpoint_;
  s.Streaming = streaming_.load();
  s.Run = run_.load();
  s.FramesPublished = published_.load();
  s.FramesDropped = dropped_.load();
  return s;
}

bool StreamPublisher::Send(const std::string& topic, const std::string& json, zmq::message_t* samples) {
  // A PUB socket never blocks: a subscriber at its high-water mark simply misses the message.
  try {
    socket_.send(zmq::buffer(topic), zmq::send_flags::sndmore);
    if (samples == nullptr) return socket_.send(zmq::buffer(json), zmq::send_flags::none).has_value();
    socket_.send(zmq::buffer(json), zmq::send_flags::sndmore);
    return socket_.send(*samples, zmq::send_flags::none).has_value();
  } catch (const zmq::error_t&) {
    return false;
  }
}

void StreamPublisher::PublisherMain(uint64_t run, StreamRun shape) {
  pthread_setname_np(pthread_self(), "kx-stream");  // so top -H and /proc show it by name
  Send(kRunTopic, RunStartJson(run, shape, WallClockNs()), nullptr);
  const auto channels = static_cast<size_t>(std::max(shape.ChannelCount, 0));
  uint64_t published = 0;
  for (;;) {
    // Read before draining: every frame queued before EndRun is then published below.
    const bool ending = ending_.load(std::memory_order_acquire);
    while (const FrameSlot* slot = queue_.Front()) {
      const size_t values = static_cast<size_t>(slot->Scans) * channels;
      zmq::message_t samples(values * 4);
      ToFloat32Le(slot->Volts.get(), values, samples.data());
      const std::string header =
          FrameHeaderJson(run, slot->Frame, slot->FirstScan, slot->Scans, shape, slot->TimeNs);
      queue_.Pop();
      if (Send(kFrameTopic, header, &samples)) published_.store(++published);
    }
    if (ending) break;
    queue_.Wait();
  }
  Send(kRunTopic, RunEndJson(run, published, dropped_.load(), endReason_, WallClockNs()), nullptr);
}
