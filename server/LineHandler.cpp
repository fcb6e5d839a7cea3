// SPDX-License-Identifier: GPL-3.0-or-later
#include "LineHandler.h"

namespace {

// Clients speak 7-bit ASCII: every byte 0x80..0xFF reads as a question mark.
void AppendAscii(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.append(text);
  for (size_t i = start; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) >= 0x80) out[i] = '?';
  }
}

}  // namespace

LineAction IdTCPServer1Execute(std::string_view line, std::string& reply) {
  if (line.substr(0, 5) == "SCALE") {
    reply += "Label -> ";
    // The sixth character is a separator of any kind and is skipped.
    if (line.size() > 6) AppendAscii(reply, line.substr(6));
    reply += "\r\n";
    return LineAction::Continue;
  }
  if (line.substr(0, 4) == "QUIT") {
    reply += "Goodbye...\r\n";
    return LineAction::Close;
  }
  return LineAction::Continue;
}
