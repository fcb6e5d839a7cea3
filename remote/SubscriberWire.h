// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// ZeroMQ's wire protocol (ZMTP 3.1 with NULL security, and ZMTP 2.0 for peers on libzmq 3.x or
// JeroMQ 0.3) as a PUB socket speaks it to its SUB peers, for a publisher that keeps each
// subscriber's state itself.
//
// Why: libzmq's PUB and XPUB sockets keep every subscription a peer sends in a trie (about 34
// bytes per byte of topic), XPUB_MANUAL included (it keeps them a second time, "for
// termination"), so a peer that sends millions of distinct subscriptions grows the program
// without bound. Here a subscriber is a fixed, small state: which of the few subscriptions
// that can match one of our topics (StreamMessages.h: kStreamTopics) it holds, and at most one
// incomplete frame of its input; any frame past a few hundred bytes cuts it off.
//
// Pure: bytes in, bytes and decisions out; no socket, no thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The subscriptions that can match a topic the stream publishes: "" and every prefix of each
// topic, one bit each. A subscription longer than every topic, or the prefix of none, matches
// no message the stream sends, so a subscriber that holds it sees what it would without it
// (one over the size limit of a message part cuts the subscriber off, as ZMQ_MAXMSGSIZE would).
namespace TopicPrefixes {
// The bit of subscription `prefix`; 0 when it can match no topic.
uint32_t Bit(std::string_view prefix);
// The bits of every subscription that matches messages of `topic`.
uint32_t Matching(std::string_view topic);
}  // namespace TopicPrefixes

// The greeting goes out in steps, as libzmq 4 sends it, since a ZMTP 2.0 peer reads the greeting
// of 3.x as a shorter one followed by garbage: the signature (its first 10 bytes) as the peer
// connects, the major version once the peer's signature has come, and then, by the peer's
// revision, the rest of the 3.1 greeting or, for ZMTP 2.0, the socket type (PUB) alone
// (SubscriberSession::Take). The READY command (Socket-Type PUB) follows the peer's whole 3.x
// greeting, as libzmq does, so a peer's handshake succeeds only after this side has read from
// it; a 2.0 peer is sent an empty identity instead.
const std::string& PublisherSignature();
const std::string& PublisherGreeting();  // the whole 3.1 greeting, signature first
const std::string& PublisherReady();
// The ERROR command (status 400) that answers the greeting of a peer that is refused.
const std::string& PublisherRefusal();

// One message part's header (flags and length) on the wire: its size, and the header itself
// written to `out` (FrameHeaderSize bytes).
size_t FrameHeaderSize(size_t bodySize);
void WriteFrameHeader(unsigned char* out, size_t bodySize, bool more);

// What one subscriber has sent so far, read as it arrives in pieces of any size.
class SubscriberSession {
 public:
  // Longest frame taken after the handshake: a subscription is a topic prefix, so this is
  // plenty; a longer one cuts the peer off, as ZMQ_MAXMSGSIZE would.
  static constexpr size_t kMaxFrameBytes = 256;
  // Longest READY command (its properties: socket type, routing id of up to 255 bytes...).
  static constexpr size_t kMaxReadyBytes = 1024;
  // The greeting's signature: the part that goes out as the peer connects.
  static constexpr size_t kSignatureBytes = 10;
  // Held at most between two calls of Take: a greeting, or one incomplete frame.
  static constexpr size_t kMaxPendingBytes = 9 + kMaxReadyBytes;

  // The next bytes from the peer. False when it is to be cut off (Why() says why); bytes to
  // send back (the greeting's later steps, READY or the identity, answers to heartbeats) are
  // appended to `reply`.
  bool Take(const unsigned char* data, size_t size, std::string& reply);
  // Its greeting is to be answered with PublisherRefusal, and the peer then cut off (a ZMTP 2.0
  // peer, which has no ERROR, is cut off without a word, as libzmq does with ZAP).
  void Refuse() { refused_ = true; }
  bool Refused() const { return refused_; }

  bool Open() const { return stage_ == Stage::Open; }  // handshake done: messages may go to it
  bool Closed() const { return stage_ == Stage::Closed; }  // cut off: Why() says why
  uint32_t Subscriptions() const { return subscriptions_; }  // TopicPrefixes bits
  // A subscription or cancellation has come, whether kept or not.
  bool Subscribed() const { return subscribed_; }
  const std::string& Why() const { return why_; }

 private:
  enum class Stage { Greeting, Identity, Ready, Open, Closed };
  bool Fail(std::string why);
  // The peer's greeting so far (in pending_): the next step of this side's greeting to `reply`,
  // and the bytes of it still wanted (0: it is whole). False: cut off.
  bool Greeting(std::string& reply, size_t& want);
  bool Greeted(std::string& reply);  // a whole greeting. False: cut off.
  // A whole frame: flags, body. False: cut off.
  bool Frame(unsigned char flags, const unsigned char* body, size_t size, std::string& reply);
  bool Ready(const unsigned char* body, size_t size);
  void Subscribe(bool on, const unsigned char* topic, size_t size);

  Stage stage_ = Stage::Greeting;
  size_t greetingSent_ = kSignatureBytes;  // of this side's greeting: the signature went out on connect
  bool zmtp2_ = false;  // the peer speaks ZMTP 2.0: an identity first, no commands
  unsigned char pending_[kMaxPendingBytes];
  size_t pendingSize_ = 0;
  uint32_t subscriptions_ = 0;
  bool subscribed_ = false;
  bool refused_ = false;
  std::string why_;
};
