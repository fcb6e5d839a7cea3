// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// The byte stream of one connection, cut into lines and answered line by line. It holds only
// the bytes of a line that has not ended yet, so an idle connection holds no buffer.
// Not thread-safe: one connection is fed by one thread at a time.
class LineConnection {
 public:
  // Longest line, in bytes in front of its LF (a CR in front of the LF counts).
  static constexpr size_t kMaxLine = 16384;

  enum class State {
    Open,     // more lines may follow
    Quit,     // a QUIT line was answered: close in an orderly way
    TooLong,  // kMaxLine + 1 bytes arrived without an LF: close with no reply to that line
  };

  // Takes received bytes and appends the replies of every line they complete to `out`, in
  // line order. Bytes after a QUIT line, or once a line is too long, are ignored.
  State Feed(std::string_view bytes, std::string& out);

  // Bytes of the unfinished line held.
  size_t Pending() const { return partial_ ? partial_->size() : 0; }

 private:
  // Made only while a line is unfinished: most connections never need it, and an empty
  // pointer is a quarter of the size of an empty string.
  std::unique_ptr<std::string> partial_;
  State state_ = State::Open;
};
