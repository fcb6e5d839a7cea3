// SPDX-License-Identifier: GPL-3.0-or-later
#include "LineConnection.h"

#include "LineHandler.h"

// Cuts the input at each LF and hands whole lines to the handler, first joining in partial_ a line
// split across calls; once the state leaves Open, it stays so.
LineConnection::State LineConnection::Feed(std::string_view bytes, std::string& out) {
  while (state_ == State::Open && !bytes.empty()) {
    const size_t lf = bytes.find('\n');
    const size_t length = Pending() + (lf == std::string_view::npos ? bytes.size() : lf);
    // Checked before appending, so partial_ never outgrows kMaxLine: 16000 bytes held plus 385
    // more make 16385, too long.
    if (length > kMaxLine) {
      state_ = State::TooLong;
      partial_.reset();
      break;
    }
    if (lf == std::string_view::npos) {
      if (!partial_) partial_ = std::make_unique<std::string>();
      partial_->append(bytes);
      break;
    }
    std::string_view line = bytes.substr(0, lf);
    if (partial_) {
      partial_->append(line);
      line = *partial_;
    }
    bytes.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const LineAction action = IdTCPServer1Execute(line, out);
    // Not before the handler returns: line may view partial_'s bytes.
    partial_.reset();
    if (action == LineAction::Close) state_ = State::Quit;
  }
  return state_;
}
