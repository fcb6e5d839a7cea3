// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the line server alone on a port until SIGINT or SIGTERM, for load measurements.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "LineServer.h"

int main(int argc, char** argv) {
  const auto port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 5201);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the I/O thread inherits the mask
  try {
    LineServer server(port);
    std::printf("listening on %u\n", server.DefaultPort());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
