// SPDX-License-Identifier: GPL-3.0-or-later
// Built in place of the io_uring loop where liburing is not installed.
#include "LineServerBackend.h"

std::unique_ptr<LineServerBackend> MakeUringLineServer(uint16_t, std::chrono::milliseconds, const Clock&) {
  return nullptr;
}
