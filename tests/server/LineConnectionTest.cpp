// SPDX-License-Identifier: GPL-3.0-or-later
// Line framing without sockets: what a connection holds between lines.
#include <gtest/gtest.h>

#include "LineConnection.h"

namespace {

TEST(LineConnection, HoldsOnlyTheUnfinishedLine) {
  LineConnection c;
  std::string out;
  EXPECT_EQ(c.Feed("SCALE 1\nSCA", out), LineConnection::State::Open);
  EXPECT_EQ(out, "Label -> 1\r\n");
  EXPECT_EQ(c.Pending(), 3u);
  EXPECT_EQ(c.Feed("LE 2\r\n", out), LineConnection::State::Open);
  // Feed appends to out, so the first reply still stands in front of the second.
  EXPECT_EQ(out, "Label -> 1\r\nLabel -> 2\r\n");
  EXPECT_EQ(c.Pending(), 0u);
}

TEST(LineConnection, ByteByByteGivesTheSameRepliesAsWhole) {
  // The byte after SCALE is dropped whatever it is, here \xC3, and the \xA9 left over becomes one
  // ?. Only the last CR before an LF is stripped, so a CR inside a line neither ends it nor starts
  // a QUIT.
  const std::string input =
      "SCALE 1\r\nnoise\n\nSCALE\xC3\xA9x\r\r\nSCALE 3\rQUIT\nQUITTING\nSCALE after\n";
  LineConnection whole, bytes;
  std::string a, b;
  const auto endWhole = whole.Feed(input, a);
  LineConnection::State endBytes = LineConnection::State::Open;
  // Feeding goes on past QUITTING, so Quit must persist and SCALE after stay unanswered.
  for (char ch : input) endBytes = bytes.Feed(std::string_view(&ch, 1), b);
  EXPECT_EQ(a, "Label -> 1\r\nLabel -> ?x\r\r\nLabel -> 3\rQUIT\r\nGoodbye...\r\n");
  EXPECT_EQ(b, a);
  EXPECT_EQ(endWhole, LineConnection::State::Quit);
  EXPECT_EQ(endBytes, LineConnection::State::Quit);
}

TEST(LineConnection, TooLongDropsWhatItHeld) {
  LineConnection c;
  std::string out;
  EXPECT_EQ(c.Feed(std::string(LineConnection::kMaxLine, 'x'), out), LineConnection::State::Open);
  // A full kMaxLine is still Open; the next byte fails without waiting for an LF.
  EXPECT_EQ(c.Feed("y", out), LineConnection::State::TooLong);
  EXPECT_EQ(c.Pending(), 0u);
  // TooLong is final: not even an LF and a valid line bring a reply.
  EXPECT_EQ(c.Feed("\nSCALE 1\n", out), LineConnection::State::TooLong);
  EXPECT_EQ(out, "");
}

}  // namespace
