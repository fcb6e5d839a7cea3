// SPDX-License-Identifier: GPL-3.0-or-later
#include "SubscriberWire.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "StreamMessages.h"

namespace {

// ZMTP's frame flags.
constexpr unsigned char kMore = 0x01;
constexpr unsigned char kLong = 0x02;
constexpr unsigned char kCommand = 0x04;

constexpr size_t kGreetingBytes = 64;
constexpr size_t kZmtp2GreetingBytes = 12;  // signature, revision, socket type
// ZMTP 2.0's socket types (libzmq's ZMQ_PUB...), the last byte of its greeting.
constexpr const char* kZmtp2SocketTypes[] = {"PAIR", "PUB",  "SUB",  "REQ", "REP", "DEALER",
                                             "ROUTER", "PULL", "PUSH", "XPUB", "XSUB"};
constexpr unsigned char kPubSocketType = 1;
constexpr unsigned char kSubSocketType = 2;
constexpr unsigned char kXSubSocketType = 10;
constexpr const char* kRefusedWhy = "refused: the stream has as many subscribers as the open-file limit allows";
constexpr size_t kMaxPingContext = 16;  // ZMTP 3.1: a PING's context is at most 16 bytes

// The position of a string in this list is its bit number in a subscription set. With the three
// topics "" is 0, "f" to "frame" are 1 to 5, "r" to "run" 6 to 8 and "e" to "event" 9 to 13. The
// order follows kStreamTopics and is fixed at the first call, so Bit and Matching agree.
const std::vector<std::string>& Prefixes() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> all{""};
    for (const char* topic : kStreamTopics) {
      const std::string t(topic);
      for (size_t n = 1; n <= t.size(); ++n)
        if (std::find(all.begin(), all.end(), t.substr(0, n)) == all.end()) all.push_back(t.substr(0, n));
    }
    if (all.size() > 32) std::abort();  // one bit each in a uint32_t: keep the topics short and few
    return all;
  }();
  return prefixes;
}

// Reads the 1 or 8 size bytes of a frame header and the 4 of a READY property. More than 8 would
// shift the top bytes out.
uint64_t BigEndian(const unsigned char* p, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

std::string Zmtp2SocketName(unsigned char type) {
  if (type < std::size(kZmtp2SocketTypes)) return std::string(kZmtp2SocketTypes[type]) + " socket";
  return "socket of an unknown type";
}

std::string NotASubscriber(const std::string& what) { return "is a " + what + ", not a subscriber"; }

// The command flag is added after WriteFrameHeader, which sets the whole flags byte; OR keeps
// kLong for a body over 255 bytes.
std::string CommandFrame(const std::string& body) {
  std::string frame(FrameHeaderSize(body.size()), '\0');
  unsigned char* header = reinterpret_cast<unsigned char*>(frame.data());
  WriteFrameHeader(header, body.size(), false);
  header[0] |= kCommand;
  return frame + body;
}

}  // namespace

// 0 for a string that begins no topic, which Subscribe then adds or removes without effect. "fra"
// is at position 3 and gives 8.
uint32_t TopicPrefixes::Bit(std::string_view prefix) {
  const std::vector<std::string>& all = Prefixes();
  const auto it = std::find(all.begin(), all.end(), prefix);
  return it == all.end() ? 0 : 1u << (it - all.begin());
}

// The bits of every prefix that `topic` starts with: "run" gives bits 0, 6, 7 and 8. A prefix
// longer than the topic compares unequal, as substr stops at the topic's end.
uint32_t TopicPrefixes::Matching(std::string_view topic) {
  uint32_t bits = 0;
  const std::vector<std::string>& all = Prefixes();
  for (size_t i = 0; i < all.size(); ++i)
    if (topic.substr(0, all[i].size()) == all[i]) bits |= 1u << i;
  return bits;
}

const std::string& PublisherSignature() {
  static const std::string signature = PublisherGreeting().substr(0, SubscriberSession::kSignatureBytes);
  return signature;
}

// Goes out in steps: the signature as the connection begins, then byte 10, then bytes 11 to 63. A
// ZMTP 2.0 peer gets only the first two steps from here.
const std::string& PublisherGreeting() {
  static const std::string greeting = [] {
    std::string g(kGreetingBytes, '\0');
    g[0] = '\xff';  // signature: 0xFF, 8 bytes of padding, 0x7F
    g[8] = '\x01';  // (as libzmq fills it: an empty routing id's length + 1)
    g[9] = '\x7f';
    g[10] = 3;  // ZMTP 3.1
    g[11] = 1;
    std::memcpy(&g[12], "NULL", 4);  // the security mechanism; as-server 0, filler 0
    return g;
  }();
  return greeting;
}

const std::string& PublisherReady() {
  static const std::string ready = [] {
    std::string body = "\x05READY";
    const std::string name = "Socket-Type", type = "PUB";
    body += static_cast<char>(name.size());
    body += name;
    // The value's length in 4 bytes, big-endian: 00 00 00 03 for "PUB". The explicit count 3 is
    // needed because a plain literal would end at its first zero.
    body += std::string("\0\0\0", 3) + static_cast<char>(type.size());
    body += type;
    return CommandFrame(body);
  }();
  return ready;
}

// Must agree with WriteFrameHeader, since callers size buffers and place bodies by it: 255 bytes
// still take the short header, 256 the long one.
size_t FrameHeaderSize(size_t bodySize) { return bodySize > 255 ? 9 : 2; }

void WriteFrameHeader(unsigned char* out, size_t bodySize, bool more) {
  const unsigned char flags = more ? kMore : 0;
  if (bodySize > 255) {
    out[0] = flags | kLong;
    // Most significant byte first: a body of 300 bytes ends in 01 2C. The cast keeps a shift by 56
    // valid where size_t has 32 bits.
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<unsigned char>(static_cast<uint64_t>(bodySize) >> (56 - 8 * i));
  } else {
    out[0] = flags;
    out[1] = static_cast<unsigned char>(bodySize);
  }
}

const std::string& PublisherRefusal() {
  // The literals are split because E and 4 are hex digits, which an unbroken \x escape would
  // swallow.
  static const std::string refusal = CommandFrame(std::string("\x05" "ERROR" "\x03" "400"));
  return refusal;
}

// Returns false so that callers can fail in one statement. Closed is final, as Take accepts
// nothing after it; what is already in `reply` stays there to be sent.
bool SubscriberSession::Fail(std::string why) {
  stage_ = Stage::Closed;
  why_ = std::move(why);
  return false;
}

// Input comes in pieces cut anywhere, so each unit is gathered in pending_ and handled once whole.
// A subscription 00 06 01 "frame" raises `want` from 1 to 2 to 8, then goes to Frame. One piece
// may also hold several units; the loop goes on until its bytes are used up.
bool SubscriberSession::Take(const unsigned char* data, size_t size, std::string& reply) {
  if (stage_ == Stage::Closed) return false;
  size_t at = 0;
  for (;;) {
    // What the bytes held so far say; `want`: the bytes of the unit (greeting or frame) known.
    size_t want = 0;
    if (stage_ == Stage::Greeting) {
      if (!Greeting(reply, want)) return false;
      if (want == 0) {
        if (!Greeted(reply)) return false;
        pendingSize_ = 0;
        continue;
      }
    } else if (pendingSize_ == 0) {
      want = 1;
    } else {
      const unsigned char flags = pending_[0];
      // A ZMTP 2.0 peer has no command frames, so that bit counts as malformed from it.
      if (flags & ~(zmtp2_ ? kMore | kLong : kMore | kLong | kCommand)) return Fail("sent a malformed frame");
      const size_t header = (flags & kLong) ? 9 : 2;
      want = header;
      if (pendingSize_ >= header) {
        const uint64_t body = BigEndian(pending_ + 1, header - 1);
        const size_t limit = stage_ == Stage::Ready ? kMaxReadyBytes : kMaxFrameBytes;
        // Checked while only the header is held, before any of the body is copied, so pending_
        // never has to take more than header + limit bytes. It also keeps the sum below from
        // wrapping around.
        if (body > limit)
          return Fail("sent a message part of " + std::to_string(body) + " bytes; at most " + std::to_string(limit) +
                      " are taken");
        want = header + body;
        // An empty body is complete with its header and is handled here without further input.
        if (pendingSize_ == want) {
          if (!Frame(flags, pending_ + header, body, reply)) return false;
          pendingSize_ = 0;
          continue;
        }
      }
    }
    // Tested only after the held bytes were looked at, so a unit completed by the last byte of the
    // piece is still handled in this call.
    if (at == size) return true;
    // `want` is above pendingSize_ here, so each round takes at least one byte, and none belonging
    // to the next unit.
    const size_t n = std::min(want - pendingSize_, size - at);
    std::memcpy(pending_ + pendingSize_, data + at, n);
    pendingSize_ += n;
    at += n;
  }
}

// Called again as bytes arrive; greetingSent_ makes each step of the answer go out once. `want` is
// left at 0 when the greeting is whole.
bool SubscriberSession::Greeting(std::string& reply, size_t& want) {
  // The first byte is enough to turn away another protocol, without waiting for a full signature.
  if (pendingSize_ >= 1 && pending_[0] != 0xff) return Fail("not a ZeroMQ peer");
  if (pendingSize_ < kSignatureBytes) {
    want = kSignatureBytes;
    return true;
  }
  if (!(pending_[9] & 0x01)) return Fail("speaks ZMTP 1.0, not 2 or 3");
  const std::string& greeting = PublisherGreeting();
  if (greetingSent_ == kSignatureBytes) {  // the major version, once the peer's signature is in
    reply += greeting[kSignatureBytes];
    ++greetingSent_;
  }
  if (pendingSize_ < kSignatureBytes + 1) {
    want = kSignatureBytes + 1;
    return true;
  }
  // The peer's revision decides, as in libzmq: 0 is ZMTP 1.0, 1 is 2.0, any other 3.x.
  const unsigned char revision = pending_[kSignatureBytes];
  if (revision == 0) return Fail("speaks ZMTP 1.0, not 2 or 3");
  zmtp2_ = revision == 1;
  if (greetingSent_ == kSignatureBytes + 1) {
    if (zmtp2_) {
      reply += static_cast<char>(kPubSocketType);
      greetingSent_ = kZmtp2GreetingBytes;
    } else {
      reply += greeting.substr(greetingSent_);
      greetingSent_ = kGreetingBytes;
    }
  }
  const size_t whole = zmtp2_ ? kZmtp2GreetingBytes : kGreetingBytes;
  want = pendingSize_ == whole ? 0 : whole;
  return true;
}

bool SubscriberSession::Greeted(std::string& reply) {
  if (zmtp2_) {
    const unsigned char type = pending_[kZmtp2GreetingBytes - 1];
    if (type != kSubSocketType && type != kXSubSocketType) return Fail(NotASubscriber(Zmtp2SocketName(type)));
    // ZMTP 2.0 has no ERROR: libzmq cuts off a 2.0 peer that ZAP would have to judge.
    if (refused_) return Fail(kRefusedWhy);
    reply += std::string("\0\0", 2);  // this side's identity: an empty frame, as a PUB's
    stage_ = Stage::Identity;
    return true;
  }
  // The mechanism's name is padded with zeros to 20 bytes, and all are compared, so a longer name
  // beginning with NULL does not pass.
  static const unsigned char kNull[20] = {'N', 'U', 'L', 'L'};
  if (std::memcmp(pending_ + 12, kNull, sizeof kNull) != 0) return Fail("asks for security the stream does not offer");
  if (refused_) {
    // As libzmq answers a connection its ZAP handler refused: an ERROR with status 400,
    // after which the peer's library does not try again by itself.
    reply += PublisherRefusal();
    return Fail(kRefusedWhy);
  }
  reply += PublisherReady();
  stage_ = Stage::Ready;
  return true;
}

// What a frame means depends on the stage: the identity (2.0) or READY (3.x) must come first, and
// only then are subscriptions and other commands read.
bool SubscriberSession::Frame(unsigned char flags, const unsigned char* body, size_t size, std::string& reply) {
  if (stage_ == Stage::Identity) {  // ZMTP 2.0: the peer's identity, of no use to a publisher
    if (flags & kMore) return Fail("sent a malformed identity");
    stage_ = Stage::Open;
    return true;
  }
  const bool command = flags & kCommand;
  if (stage_ == Stage::Ready) {
    if (!command || (flags & kMore)) return Fail("did not begin with READY");
    return Ready(body, size);
  }
  if (!command) {
    // A message part: a subscription (1) or its cancellation (0) when it starts so; libzmq's
    // PUB reads every part so, and drops any other.
    if (size > 0 && (body[0] == 0 || body[0] == 1)) Subscribe(body[0] == 1, body + 1, size - 1);
    return true;
  }
  // The size is tested before body[0] is read, and the name must fit in the body, so dataSize
  // below cannot wrap.
  if ((flags & kMore) || size < 1 || size < 1u + body[0]) return Fail("sent a malformed command");
  const std::string_view name(reinterpret_cast<const char*>(body + 1), body[0]);
  const unsigned char* data = body + 1 + body[0];
  const size_t dataSize = size - 1 - body[0];
  if (name == "SUBSCRIBE" || name == "CANCEL") {
    Subscribe(name == "SUBSCRIBE", data, dataSize);
  } else if (name == "PING") {
    if (dataSize < 2) return Fail("sent a malformed PING");
    // The first two bytes are the PING's time to live; the rest is echoed, cut to 16 bytes when
    // longer.
    const size_t context = std::min(dataSize - 2, kMaxPingContext);
    reply += CommandFrame("\x04PONG" + std::string(reinterpret_cast<const char*>(data + 2), context));
  } else if (name == "ERROR") {
    return Fail("sent ERROR");
  }
  return true;  // PONG, and commands this side has no use for
}

bool SubscriberSession::Ready(const unsigned char* body, size_t size) {
  if (size < 6 || std::memcmp(body, "\x05READY", 6) != 0) return Fail("did not begin with READY");
  std::string_view socketType;
  for (size_t at = 6; at < size;) {
    const size_t nameSize = body[at++];
    // Checks the name and the 4 length bytes together, before either is read.
    if (at + nameSize + 4 > size) return Fail("sent a malformed READY");
    const std::string_view name(reinterpret_cast<const char*>(body + at), nameSize);
    at += nameSize;
    const uint64_t valueSize = BigEndian(body + at, 4);
    at += 4;
    // Compared with what is left rather than added to `at`, so a huge length cannot wrap past the
    // check.
    if (valueSize > size - at) return Fail("sent a malformed READY");
    if (name == "Socket-Type") socketType = std::string_view(reinterpret_cast<const char*>(body + at), valueSize);
    at += valueSize;
  }
  if (socketType != "SUB" && socketType != "XSUB")
    return Fail(NotASubscriber(socketType.empty() ? "socket of no type" : std::string(socketType) + " socket"));
  stage_ = Stage::Open;
  return true;
}

// Any request sets subscribed_, even a cancellation or a topic that matches nothing, so Joining()
// no longer waits for this peer. Each prefix has one bit, not a count: subscribing twice and
// cancelling once leaves it off.
void SubscriberSession::Subscribe(bool on, const unsigned char* topic, size_t size) {
  subscribed_ = true;
  const uint32_t bit = TopicPrefixes::Bit(std::string_view(reinterpret_cast<const char*>(topic), size));
  if (on)
    subscriptions_ |= bit;
  else
    subscriptions_ &= ~bit;
}
