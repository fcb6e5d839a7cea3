// SPDX-License-Identifier: GPL-3.0-or-later
// The subscriber's side of the wire as the publisher reads it: pure, no socket. What a
// subscriber may leave in the publisher is a few bits and one incomplete frame, whatever it
// sends; the real libzmq subscribers are in StreamPublisherTest.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "StreamMessages.h"
#include "SubscriberWire.h"

namespace {

std::string Frame(const std::string& body, unsigned char flags = 0) {
  std::string out(FrameHeaderSize(body.size()), '\0');
  WriteFrameHeader(reinterpret_cast<unsigned char*>(out.data()), body.size(), flags & 0x01);
  out[0] = static_cast<char>(out[0] | (flags & 0x04));
  return out + body;
}
std::string Command(const std::string& body) { return Frame(body, 0x04); }

std::string Greeting(unsigned char major = 3, const char* mechanism = "NULL") {
  std::string g(64, '\0');
  g[0] = '\xff';
  g[9] = '\x7f';
  g[10] = static_cast<char>(major);
  g[11] = 1;
  std::memcpy(&g[12], mechanism, std::strlen(mechanism));
  return g;
}

std::string Ready(const std::string& type, const std::string& more = "") {
  std::string body = "\x05READY";
  body += static_cast<char>(11);
  body += "Socket-Type";
  body += std::string("\0\0\0", 3) + static_cast<char>(type.size()) + type;
  return Command(body + more);
}

// What a peer hears after its signature arrives (the signature itself went out as it connected):
// the rest of this side's 3.1 greeting.
const std::string kRestOfGreeting = PublisherGreeting().substr(SubscriberSession::kSignatureBytes);

std::string Subscribe(const std::string& topic) { return Frame("\x01" + topic); }
std::string Cancel(const std::string& topic) { return Frame(std::string(1, '\0') + topic); }

// Feeds `bytes` in pieces of `piece` bytes (0: at once).
bool Feed(SubscriberSession& s, const std::string& bytes, std::string& reply, size_t piece = 0) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (piece == 0) return s.Take(p, bytes.size(), reply);
  for (size_t at = 0; at < bytes.size(); at += piece)
    if (!s.Take(p + at, std::min(piece, bytes.size() - at), reply)) return false;
  return true;
}

// A peer past the stream's share of descriptors hears ERROR 400 after its greeting, as from a
// ZAP handler that refused it, and nothing else; then it is cut off.
TEST(SubscriberSession, ARefusedPeerGetsAnErrorAfterItsGreetingAndNothingMore) {
  SubscriberSession s;
  s.Refuse();
  std::string reply;
  EXPECT_FALSE(Feed(s, Greeting() + Ready("SUB") + Subscribe(""), reply, 7));
  EXPECT_EQ(reply, kRestOfGreeting + Command(std::string("\x05" "ERROR" "\x03" "400")));
  EXPECT_TRUE(s.Closed());
  EXPECT_FALSE(s.Open());
  EXPECT_EQ(s.Subscriptions(), 0u);
}

TEST(TopicPrefixes, OnlyPrefixesOfTheStreamsTopicsHaveABit) {
  const uint32_t frame = TopicPrefixes::Matching(kFrameTopic);
  const uint32_t run = TopicPrefixes::Matching(kRunTopic);
  for (const char* s : {"", "f", "fra", "frame"}) EXPECT_NE(TopicPrefixes::Bit(s) & frame, 0u) << s;
  for (const char* s : {"", "r", "run"}) EXPECT_NE(TopicPrefixes::Bit(s) & run, 0u) << s;
  EXPECT_EQ(TopicPrefixes::Bit("run") & frame, 0u);
  EXPECT_EQ(TopicPrefixes::Bit("frame") & run, 0u);
  for (const char* s : {"frames", "runx", "x", "F", "ramef"}) EXPECT_EQ(TopicPrefixes::Bit(s), 0u) << s;
  EXPECT_EQ(TopicPrefixes::Bit(std::string("fr\0", 3)), 0u);
}

// The greeting goes out as libzmq 4 sends it: the signature first, the major version once the
// peer's signature is in, the rest once its revision says 3.x, and READY after its greeting.
TEST(PublisherHandshake, IsAGreetingForZmtp31WithNullSecurityInStepsThenReadyAsPubOnceThePeerGreeted) {
  const std::string& h = PublisherGreeting();
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(static_cast<unsigned char>(h[0]), 0xff);
  EXPECT_EQ(h[9], '\x7f');
  EXPECT_EQ(h[10], 3);
  EXPECT_EQ(h.substr(12, 20), std::string("NULL") + std::string(16, '\0'));
  EXPECT_EQ(PublisherSignature(), h.substr(0, 10));
  EXPECT_EQ(PublisherReady(), Ready("PUB"));
  const struct {
    size_t upTo;  // bytes of the peer's greeting fed so far
    std::string reply;  // all said since the signature
  } steps[] = {{9, ""}, {10, "\x03"}, {11, h.substr(10)}, {63, h.substr(10)}, {64, h.substr(10) + Ready("PUB")}};
  SubscriberSession s;
  std::string reply;
  size_t fed = 0;
  for (const auto& step : steps) {
    ASSERT_TRUE(Feed(s, Greeting().substr(fed, step.upTo - fed), reply)) << s.Why();
    fed = step.upTo;
    EXPECT_EQ(reply, step.reply) << "after " << fed << " bytes";
  }
}

// A ZMTP 2.0 peer (libzmq 3.x, JeroMQ 0.3) is told the socket type after its revision, gets an
// empty identity after its greeting, sends its own, and then subscriptions as messages; it
// has no commands, and no ERROR to be refused with. The first row's bytes are what a JeroMQ
// 0.3.6 SUB that subscribed to "" and "fr" sent; every row is fed at once and byte by byte.
TEST(SubscriberSession, Zmtp20PeersAreServedAsLibzmq4ServesThem) {
  const std::string signature("\xff\0\0\0\0\0\0\0\x01\x7f", 10);
  const std::string sub = signature + "\x01\x02";  // revision 1 (ZMTP 2.0), socket type SUB
  const std::string identity("\0\0", 2);
  const std::string said = "\x03\x01" + identity;  // major version, PUB; an empty identity
  const struct {
    const char* name;
    std::string bytes;
    bool refuse;
    std::string reply;
    bool open;
    uint32_t subscriptions;
    std::string why;  // empty: not cut off
  } cases[] = {
      {"JeroMQ 0.3.6", sub + identity + std::string("\0\x01\x01\0\x03\x01" "fr", 8), false, said, true,
       TopicPrefixes::Bit("") | TopicPrefixes::Bit("fr"), ""},
      {"its signature", signature, false, "\x03", false, 0, ""},
      {"its revision", signature + "\x01", false, "\x03\x01", false, 0, ""},
      {"its greeting", sub, false, said, false, 0, ""},
      {"an XSUB with an identity, a cancel and a long frame",
       signature + "\x01\x0a" + Frame("peer-1") + Subscribe("frame") + Cancel("frame") +
           std::string("\x02\0\0\0\0\0\0\0\x04\x01run", 13),
       false, said, true, TopicPrefixes::Bit("run"), ""},
      {"a PUB", signature + "\x01\x01", false, "\x03\x01", false, 0, "is a PUB socket, not a subscriber"},
      {"a socket of type 42", signature + "\x01\x2a", false, "\x03\x01", false, 0,
       "is a socket of an unknown type, not a subscriber"},
      {"an identity with more to come", sub + Frame("id", 0x01), false, said, false, 0, "sent a malformed identity"},
      {"a command", sub + identity + Command("\x09SUBSCRIBE" "fr"), false, said, false, 0, "sent a malformed frame"},
      {"a subscription of 300 bytes", sub + identity + Subscribe(std::string(299, 'f')), false, said, false, 0,
       "sent a message part of 300 bytes; at most 256 are taken"},
      {"past the cap", sub + identity + Subscribe(""), true, "\x03\x01", false, 0,
       "refused: the stream has as many subscribers as the open-file limit allows"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece ? ", byte by byte" : ", at once"));
      SubscriberSession s;
      if (c.refuse) s.Refuse();
      std::string reply;
      EXPECT_EQ(Feed(s, c.bytes, reply, piece), c.why.empty());
      EXPECT_EQ(s.Why(), c.why);
      EXPECT_EQ(s.Closed(), !c.why.empty());
      EXPECT_EQ(reply, c.reply);
      EXPECT_EQ(s.Open(), c.open);
      EXPECT_EQ(s.Subscriptions(), c.subscriptions);
    }
  }
}

TEST(SubscriberSession, AHandshakeAndSubscriptionsInPiecesOfAnySize) {
  const std::string bytes = Greeting() + Ready("SUB") + Subscribe("frame") + Subscribe("run") +
                            Command("\x09SUBSCRIBE" + std::string("fr")) + Cancel("frame") +
                            Command("\x06" "CANCEL" + std::string("run"));
  for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{64}, size_t{65}}) {
    SCOPED_TRACE(piece);
    SubscriberSession s;
    std::string reply;
    ASSERT_TRUE(Feed(s, bytes, reply, piece)) << s.Why();
    EXPECT_TRUE(s.Open());
    EXPECT_EQ(s.Subscriptions(), TopicPrefixes::Bit("fr"));  // "frame" and "run" were cancelled
    EXPECT_EQ(reply, kRestOfGreeting + PublisherReady());
  }
}

TEST(SubscriberSession, NothingGoesToAPeerBeforeItsReady) {
  SubscriberSession s;
  std::string reply;
  ASSERT_TRUE(Feed(s, Greeting(), reply));
  EXPECT_FALSE(s.Open());
  ASSERT_TRUE(Feed(s, Ready("XSUB"), reply)) << s.Why();
  EXPECT_TRUE(s.Open());
  EXPECT_EQ(s.Subscriptions(), 0u);
}

TEST(SubscriberSession, ASubscriptionThatCanMatchNoTopicIsNotKept) {
  SubscriberSession s;
  std::string reply;
  ASSERT_TRUE(Feed(s, Greeting() + Ready("SUB"), reply));
  std::mt19937_64 random(7);
  std::string flood;
  for (int i = 0; i < 200000; ++i) {
    std::string topic(16, '\0');
    for (char& c : topic) c = static_cast<char>(random());
    flood += Subscribe(topic);
  }
  flood += Subscribe("frameX") + Subscribe("runrun") + Subscribe(std::string(255, 'f'));
  ASSERT_TRUE(Feed(s, flood, reply, 8192)) << s.Why();
  EXPECT_EQ(s.Subscriptions(), 0u);
  ASSERT_TRUE(Feed(s, Subscribe(""), reply));
  EXPECT_EQ(s.Subscriptions(), TopicPrefixes::Bit(""));
}

TEST(SubscriberSession, APingIsAnsweredWithItsContext) {
  SubscriberSession s;
  std::string reply;
  ASSERT_TRUE(Feed(s, Greeting() + Ready("SUB") + Command(std::string("\x04PING\x00\x64", 7) + "ctx"), reply));
  EXPECT_EQ(reply, kRestOfGreeting + PublisherReady() + Command("\x04PONGctx"));
}

// Each of these cuts the peer off, and it stays cut off.
TEST(SubscriberSession, PeersThatBreakTheRulesAreCutOff) {
  const std::string open = Greeting() + Ready("SUB");
  const struct {
    std::string bytes, why;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", "not a ZeroMQ peer"},
      {Greeting(0), "speaks ZMTP 1.0, not 2 or 3"},
      {std::string("\xff\0\0\0\0\0\0\0\x01\x7e", 10), "speaks ZMTP 1.0, not 2 or 3"},
      {Greeting(3, "CURVE"), "asks for security the stream does not offer"},
      {Greeting() + Ready("PUB"), "is a PUB socket, not a subscriber"},
      {Greeting() + Subscribe("frame"), "did not begin with READY"},
      {open + Subscribe(std::string(1 << 20, 'x')), "sent a message part of 1048577 bytes; at most 256 are taken"},
      {open + Subscribe(std::string(256, 'f')), "sent a message part of 257 bytes; at most 256 are taken"},
      {Greeting() + Command("\x05READY" + std::string(2000, 'x')), "sent a message part of 2006 bytes; at most 1024 are taken"},
      {open + "\x08\x01x", "sent a malformed frame"},
      {open + Command("\x05" "ERROR"), "sent ERROR"},
  };
  for (const auto& c : cases) {
    SubscriberSession s;
    std::string reply;
    EXPECT_FALSE(Feed(s, c.bytes, reply)) << c.why;
    EXPECT_EQ(s.Why(), c.why);
    EXPECT_TRUE(s.Closed());
    EXPECT_FALSE(Feed(s, Subscribe("frame"), reply));
    EXPECT_EQ(s.Subscriptions(), 0u);
  }
  // A frame of 256 bytes is still taken.
  SubscriberSession s;
  std::string reply;
  EXPECT_TRUE(Feed(s, open + Subscribe(std::string(255, 'f')), reply)) << s.Why();
}

}  // namespace
