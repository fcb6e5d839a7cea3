// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for line framing and the line handler. The input is cut into chunks by
// its own first bytes; whatever the cut, the replies and the end state must equal those of
// the input fed whole, and both must equal a plain reference reading of the rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "LineConnection.h"

namespace {

struct Result {
  std::string replies;
  LineConnection::State state = LineConnection::State::Open;
};

// The rules read the simplest way: whole lines out of the whole input.
Result Reference(std::string_view input) {
  Result r;
  size_t pos = 0;
  for (;;) {
    const size_t lf = input.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? input.size() : lf;
    if (end - pos > LineConnection::kMaxLine) {
      r.state = LineConnection::State::TooLong;
      return r;
    }
    if (lf == std::string_view::npos) return r;
    std::string line(input.substr(pos, end - pos));
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("SCALE", 0) == 0) {
      r.replies += "Label -> ";
      for (size_t i = 6; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        r.replies += c < 0x80 ? static_cast<char>(c) : '?';
      }
      r.replies += "\r\n";
    } else if (line.rfind("QUIT", 0) == 0) {
      r.replies += "Goodbye...\r\n";
      r.state = LineConnection::State::Quit;
      return r;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Chunk sizes come from the first bytes, the rest is the stream.
  const size_t cuts = std::min<size_t>(data[0] % 16 + 1, size - 1);
  const auto* sizes = data + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1 + cuts), size - 1 - cuts);

  Result whole;
  LineConnection a;
  whole.state = a.Feed(input, whole.replies);

  Result chunked;
  LineConnection b;
  size_t pos = 0;
  for (size_t i = 0; pos < input.size(); ++i) {
    // Sizes 1..256, and now and then a large one, so lines cross the limit in pieces.
    size_t n = sizes[i % cuts] + 1u;
    if (sizes[i % cuts] == 0xFF) n = 9000;
    n = std::min(n, input.size() - pos);
    chunked.state = b.Feed(input.substr(pos, n), chunked.replies);
    pos += n;
    if (b.Pending() > LineConnection::kMaxLine) std::abort();
  }

  const Result ref = Reference(input);
  if (whole.replies != chunked.replies || whole.state != chunked.state) std::abort();
  if (whole.replies != ref.replies || whole.state != ref.state) std::abort();
  for (char c : whole.replies) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();  // replies are 7-bit
  }
  return 0;
}
