// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <string>
#include <string_view>

// What becomes of a connection once one of its lines has been handled.
enum class LineAction { Continue, Close };

// Handles one received line (its LF, and one CR in front of it, already taken off) and
// appends the reply bytes, if any, to `reply`. Pure: it keeps nothing between calls, so any
// number of connections may use it at once.
//   "SCALE..." -> "Label -> " + the characters from position 7 + CR LF
//   "QUIT..."  -> "Goodbye..." + CR LF, and the connection is to be closed
//   otherwise  -> nothing
LineAction IdTCPServer1Execute(std::string_view line, std::string& reply);
