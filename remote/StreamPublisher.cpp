// SPDX-License-Identifier: GPL-3.0-or-later
#include "StreamPublisher.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "SubscriberWire.h"

namespace {

int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The size of a message on the wire: its parts' frames one after the other (see WriteParts).
size_t EncodedSize(std::string_view topic, std::string_view json, std::optional<size_t> samplesBytes = {}) {
  size_t total = FrameHeaderSize(topic.size()) + topic.size() + FrameHeaderSize(json.size()) + json.size();
  if (samplesBytes) total += FrameHeaderSize(*samplesBytes) + *samplesBytes;
  return total;
}

// Writes a message's parts at `at`; with `samplesBytes`, a third part of that size whose bytes
// the caller writes at the returned `*samples`. Returns where the message ends.
unsigned char* WriteParts(unsigned char* at, std::string_view topic, std::string_view json,
                          std::optional<size_t> samplesBytes = {}, unsigned char** samples = nullptr) {
  auto part = [&at](std::string_view body, bool more) {
    WriteFrameHeader(at, body.size(), more);
    at += FrameHeaderSize(body.size());
    std::memcpy(at, body.data(), body.size());
    at += body.size();
  };
  part(topic, true);
  part(json, samplesBytes.has_value());
  if (samplesBytes) {
    WriteFrameHeader(at, *samplesBytes, false);
    *samples = at + FrameHeaderSize(*samplesBytes);
    at = *samples + *samplesBytes;
  }
  return at;
}

// A message as it goes on the wire, in one ZeroMQ message that the STREAM socket writes as it
// is, so a subscriber gets it whole or not at all.
zmq::message_t Encode(std::string_view topic, std::string_view json) {
  zmq::message_t message(EncodedSize(topic, json));
  WriteParts(message.data<unsigned char>(), topic, json);
  return message;
}

// A part of `whole`'s bytes as a message of its own that shares them (no copy): it holds a
// reference to `whole` until ZeroMQ is done with it.
zmq::message_t Slice(zmq::message_t& whole, size_t offset, size_t size) {
  auto keep = std::make_unique<zmq::message_t>();
  keep->copy(whole);
  zmq::message_t slice(
      keep->data<unsigned char>() + offset, size,
      [](void*, void* hint) { delete static_cast<zmq::message_t*>(hint); }, keep.get());
  keep.release();  // the slice's free function has it now
  return slice;
}

// A frame, and the events found in it, as the subscribers take them: the frame message and the
// event message back to back in one buffer, so that one taking both gets them in one send (one
// wake-up of ZeroMQ's I/O thread, one write) and the others a slice of it.
struct FrameMessages {
  zmq::message_t both;    // the frame, then its events when it has any
  zmq::message_t frame;   // slices of `both`, made only when the frame has events
  zmq::message_t events;
  bool hasEvents = false;

  FrameMessages(const std::string& header, size_t samplesBytes, const std::string& eventsJson,
                unsigned char** samples) {
    const size_t frameSize = EncodedSize(kFrameTopic, header, samplesBytes);
    hasEvents = !eventsJson.empty();
    const size_t eventsSize = hasEvents ? EncodedSize(kEventTopic, eventsJson) : 0;
    both.rebuild(frameSize + eventsSize);
    unsigned char* at = WriteParts(both.data<unsigned char>(), kFrameTopic, header, samplesBytes, samples);
    if (!hasEvents) return;
    WriteParts(at, kEventTopic, eventsJson);
    frame = Slice(both, 0, frameSize);
    events = Slice(both, frameSize, eventsSize);
  }

  // What a subscriber with these subscriptions is sent; null when nothing.
  zmq::message_t* For(uint32_t subscriptions, uint32_t frameTopic, uint32_t eventTopic) {
    const bool wantsFrame = (subscriptions & frameTopic) != 0;
    const bool wantsEvents = hasEvents && (subscriptions & eventTopic) != 0;
    if (wantsFrame && wantsEvents) return &both;
    if (wantsFrame) return hasEvents ? &frame : &both;
    return wantsEvents ? &events : nullptr;
  }
};

// The subscribers as the publisher thread knows them, by the routing id that the STREAM
// socket gives each connection.
class SubscriberTable {
 public:
  SubscriberTable(zmq::socket_t& socket, size_t max) : socket_(socket), max_(std::max<size_t>(max, 1)) {}

  // Reads at most `pieces` pieces of what subscribers sent: a new connection gets the
  // handshake, a subscription is kept if it can match a topic, and a peer that breaks the
  // protocol or sends too much is cut off.
  void Read(int pieces) {
    for (int i = 0; i < pieces; ++i) {
      zmq::message_t id;
      zmq::message_t data;
      if (!socket_.recv(id, zmq::recv_flags::dontwait)) return;
      if (!id.more() || !socket_.recv(data, zmq::recv_flags::dontwait)) continue;  // always two parts
      const std::string key(id.data<char>(), id.size());
      const auto it = sessions_.find(key);
      if (data.size() == 0) {  // a connection begins, or ends
        if (it != sessions_.end()) {
          Erase(it);
          continue;
        }
        // Past the stream's share of descriptors a connection is refused in its handshake,
        // as a ZAP handler would, so that its library does not try again in a loop.
        const bool refuse = admitted_ >= max_;
        zmq::message_t hello(PublisherSignature().data(), PublisherSignature().size());
        if (SendTo(key, hello) != Sent::Ok) continue;
        Session& session = sessions_.try_emplace(key).first->second;
        session.since = Clock::now();
        if (!refuse) ++admitted_;
        if (refuse) {
          session.wire.Refuse();
          if (!refusedAny_) {
            refusedAny_ = true;
            std::fprintf(stderr,
                         "kestrix-ain: stream: refusing connections past %zu, the most the open-file limit "
                         "leaves room for (ulimit -n)\n",
                         max_);
            std::fflush(stderr);
          }
        }
        continue;
      }
      if (it == sessions_.end()) continue;  // the rest of what a peer cut off had sent
      Session& session = it->second;
      const bool handshake = !session.wire.Open();
      std::string reply;
      const bool kept = session.wire.Take(data.data<unsigned char>(), data.size(), reply);
      const Sent answered = Answer(key, session, reply, handshake);
      if (answered == Sent::Gone) {
        Erase(it);
        continue;
      }
      // A peer cut off after its answer (a refusal's ERROR) has gone out; else again by Expire.
      if (!kept && session.unsent.empty() && Close(key) != Sent::Full) Erase(it);
    }
  }

  // `message` to every subscriber holding a subscription among `matching` (TopicPrefixes).
  // One whose queue is at the high-water mark misses it, as with a PUB socket.
  void Publish(zmq::message_t& message, uint32_t matching) {
    PublishEach([&](uint32_t subscriptions) { return (subscriptions & matching) != 0 ? &message : nullptr; });
  }

  // To every subscriber the message `pick` chooses for its subscriptions (null: none).
  template <typename Pick>
  void PublishEach(Pick pick) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Sent sent = Flush(it->first, it->second);  // the rest of its handshake goes first
      const SubscriberSession& wire = it->second.wire;
      if (sent == Sent::Ok && wire.Closed()) {
        sent = Close(it->first) == Sent::Full ? Sent::Full : Sent::Gone;  // a cut-off not yet done
      } else if (zmq::message_t* message = sent == Sent::Ok && wire.Open() ? pick(wire.Subscriptions()) : nullptr) {
        zmq::message_t copy;
        copy.copy(*message);  // shares the bytes
        sent = SendTo(it->first, copy);
      }
      it = sent == Sent::Gone ? Erase(it) : std::next(it);
    }
  }

  // Cuts off the peers whose handshake has not ended in time (as libzmq's ZMQ_HANDSHAKE_IVL
  // would), so a connection that says nothing holds no place for long: 30 s, and a refused one
  // 5 s, enough for a ZeroMQ peer on a loaded machine to greet and hear why. Closes again those
  // whose close found their queue full; each keeps its place until it is closed. How long until
  // it is worth calling again; -1 when nothing is due.
  std::chrono::milliseconds Expire() {
    const auto now = Clock::now();
    std::chrono::milliseconds next{-1};
    auto sooner = [&next](std::chrono::milliseconds left) {
      if (next.count() < 0 || left < next) next = left;
    };
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const SubscriberSession& wire = it->second.wire;
      const Sent flushed = Flush(it->first, it->second);
      if (flushed == Sent::Gone) {
        it = Erase(it);
        continue;
      }
      if (flushed == Sent::Full) sooner(kCloseRetry);
      if (wire.Open()) {
        ++it;
        continue;
      }
      const auto due = it->second.since + (wire.Refused() ? kRefusedHandshakeTimeout : kHandshakeTimeout);
      if ((wire.Closed() && flushed == Sent::Ok) || due <= now) {
        if (Close(it->first) != Sent::Full) {
          it = Erase(it);
          continue;
        }
        sooner(kCloseRetry);
        ++it;
        continue;
      }
      sooner(std::chrono::ceil<std::chrono::milliseconds>(due - now));
      ++it;
    }
    return next;
  }

  // Connections holding a place under the cap (not refused), for Stats().
  size_t Admitted() const { return admitted_; }

  // A subscriber that connected just now and has not subscribed yet: its subscriptions follow
  // its handshake by a moment, which a run that starts meanwhile should wait for.
  bool Joining() const {
    const auto now = Clock::now();
    for (const auto& [id, s] : sessions_)
      if (!s.wire.Closed() && !s.wire.Subscribed() && now - s.since < std::chrono::milliseconds(200)) return true;
    return false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Sent { Ok, Full, Gone };
  struct Session {
    SubscriberSession wire;
    Clock::time_point since;  // connected
    // Handshake bytes that its full queue has not taken yet (the greeting goes out in steps,
    // so with a send high-water mark of 1 or 2 a step can find the last one still queued): a
    // lost step would leave the peer waiting, so they go out before anything else, and nothing
    // is published to it until they have. At most the handshake and the answers to one read.
    std::string unsent;
  };

  Sent SendTo(const std::string& id, zmq::message_t& payload) {
    if (zmq_send(socket_.handle(), id.data(), id.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
      return errno == EHOSTUNREACH ? Sent::Gone : Sent::Full;
    if (zmq_msg_send(payload.handle(), socket_.handle(), ZMQ_DONTWAIT) < 0) return Sent::Gone;
    return Sent::Ok;
  }
  // `reply` to a peer, after what it has not been sent yet. Bytes of its handshake (`handshake`:
  // it was not open before they were made) are kept until its queue takes them; an answer to
  // an open peer (PONG) is dropped when the queue is full, as a PUB socket's would be.
  Sent Answer(const std::string& id, Session& session, const std::string& reply, bool handshake) {
    if (reply.empty()) return Sent::Ok;
    if (handshake) {
      session.unsent += reply;
      return Flush(id, session);
    }
    if (!session.unsent.empty()) return Sent::Ok;  // it cannot go before the handshake
    zmq::message_t answer(reply.data(), reply.size());
    return SendTo(id, answer) == Sent::Gone ? Sent::Gone : Sent::Ok;
  }
  // What a peer has not been sent yet; Full: still not.
  Sent Flush(const std::string& id, Session& session) {
    if (session.unsent.empty()) return Sent::Ok;
    zmq::message_t bytes(session.unsent.data(), session.unsent.size());
    const Sent sent = SendTo(id, bytes);
    if (sent == Sent::Ok) session.unsent.clear();
    return sent;
  }
  // An empty message closes a STREAM socket's connection; not while its queue is full.
  Sent Close(const std::string& id) {
    zmq::message_t nothing;
    const Sent sent = SendTo(id, nothing);
    return sent == Sent::Ok ? Sent::Gone : sent;
  }

  static constexpr std::chrono::seconds kHandshakeTimeout{30};
  static constexpr std::chrono::seconds kRefusedHandshakeTimeout{5};
  static constexpr std::chrono::milliseconds kCloseRetry{100};

  std::unordered_map<std::string, Session>::iterator Erase(std::unordered_map<std::string, Session>::iterator it) {
    if (!it->second.wire.Refused()) --admitted_;
    return sessions_.erase(it);
  }

  zmq::socket_t& socket_;
  const size_t max_;
  size_t admitted_ = 0;  // sessions not refused, until they are erased: the cap counts them
  bool refusedAny_ = false;  // the line about refusals has been written
  std::unordered_map<std::string, Session> sessions_;
};

}  // namespace

std::string StreamDroppedLine(uint64_t frames) {
  return "Streaming dropped " + std::to_string(frames) + " frames";
}

StreamPublisher::StreamPublisher(const std::string& endpoint) : StreamPublisher(endpoint, Options{}) {}

StreamPublisher::StreamPublisher(const std::string& endpoint, Options options)
    : QueuedFrameTap(options.QueueSeconds), options_(options), socket_(context_, zmq::socket_type::stream) {
  socket_.set(zmq::sockopt::sndhwm, options_.SendHighWaterMark);
  socket_.set(zmq::sockopt::rcvhwm, kReceiveHighWaterMark);
  socket_.set(zmq::sockopt::linger, static_cast<int>(options_.Linger.count()));
  try {
    binding_ = std::make_unique<EndpointBinding>(socket_, endpoint);
  } catch (const EndpointError& e) {
    throw StreamBindError(e.what());
  }
  endpoint_ = binding_->Bound();
  if (wake_.fd() < 0) throw StreamBindError(std::strerror(wake_.Error()));
  publisher_ = std::thread([this] { PublisherMain(); });
}

StreamPublisher::~StreamPublisher() {
  EndRun("");
  stop_.store(true);
  wake_.Wake();
  publisher_.join();
}

void StreamPublisher::Begun(const RunShape& run) {
  published_.store(0);
  run_.store(run.Run);
  streaming_.store(true);
}

std::vector<std::string> StreamPublisher::Finished(const std::string&) {
  streaming_.store(false);
  const uint64_t dropped = Dropped();
  if (dropped == 0) return {};
  return {StreamDroppedLine(dropped)};
}

RunStatus::Streaming StreamPublisher::Stats() const {
  RunStatus::Streaming s;
  s.Endpoint = endpoint_;
  s.Publishing = streaming_.load();
  s.Run = run_.load();
  s.FramesPublished = published_.load();
  s.FramesDropped = Dropped();
  s.Subscribers = subscribers_.load(std::memory_order_relaxed);
  return s;
}

void StreamPublisher::PublisherMain() {
  pthread_setname_np(pthread_self(), "kx-stream");  // so top -H and /proc show it by name
  SubscriberTable subscribers(socket_, options_.MaxSubscribers != 0 ? options_.MaxSubscribers : CurrentBudget().Stream);
  const uint32_t frameSubscribers = TopicPrefixes::Matching(kFrameTopic);
  const uint32_t runSubscribers = TopicPrefixes::Matching(kRunTopic);
  const uint32_t eventSubscribers = TopicPrefixes::Matching(kEventTopic);
  uint64_t started = 0;  // the last run whose start message went out
  uint64_t ended = 0;    // the last run whose end message went out
  uint64_t published = 0;
  Run run;
  FrameQueue& queue = Frames();
  zmq::pollitem_t items[] = {
      {socket_.handle(), 0, ZMQ_POLLIN, 0},
      {nullptr, wake_.fd(), ZMQ_POLLIN, 0},
  };
  for (;;) {
    const bool stop = stop_.load();
    Look(run);  // before draining: every frame queued before EndRun is published
    const RunShape& shape = run.Shape;
    if (run.Sequence != 0 && run.Sequence != started) {
      // Those that connected and subscribed before the run see its start; one whose handshake
      // has just succeeded is given a few milliseconds for its subscriptions to arrive.
      subscribers.Read(4096);
      for (int i = 0; i < 10 && subscribers.Joining(); ++i) {
        zmq::pollitem_t socket[] = {items[0]};
        try {
          zmq::poll(socket, 1, std::chrono::milliseconds(1));
        } catch (const zmq::error_t&) {
        }
        subscribers.Read(4096);
      }
      zmq::message_t start = Encode(kRunTopic, RunStartJson(shape, WallClockNs()));
      subscribers.Publish(start, runSubscribers);
      started = run.Sequence;
      published = 0;
    }
    if (run.Sequence != 0 && run.Sequence == started && run.Sequence != ended) {
      const auto channels = static_cast<size_t>(std::max(shape.ChannelCount, 0));
      while (const FrameSlot* slot = queue.Front()) {
        const size_t values = static_cast<size_t>(slot->Scans) * channels;
        unsigned char* samples = nullptr;
        FrameMessages messages(FrameHeaderJson(shape, slot->Frame, slot->FirstScan, slot->Scans, slot->TimeNs),
                               values * 4, slot->Events.empty() ? std::string() : EventsJson(shape.Run, slot->Events),
                               &samples);
        ToFloat32Le(slot->Volts.get(), values, samples);
        queue.Pop();
        subscribers.PublishEach([&](uint32_t subscriptions) {
          return messages.For(subscriptions, frameSubscribers, eventSubscribers);
        });
        published_.store(++published);
      }
      if (run.Ending) {
        zmq::message_t end =
            Encode(kRunTopic, RunEndJson(shape.Run, published, Dropped(), run.EndReason, WallClockNs()));
        subscribers.Publish(end, runSubscribers);
        ended = run.Sequence;
        Drained(ended);
      }
    }
    if (stop) return;
    try {
      zmq::poll(items, 2, subscribers.Expire());
    } catch (const zmq::error_t&) {
      // EINTR; ETERM cannot come while this publisher holds its socket.
    }
    if (items[1].revents & ZMQ_POLLIN) {
      wake_.Drain();
    }
    subscribers.Read(256);  // bounded, so frames are not held up behind a flood
    subscribers_.store(subscribers.Admitted(), std::memory_order_relaxed);
  }
}
