// SPDX-License-Identifier: GPL-3.0-or-later
// Which event loop the line server runs on: io_uring wherever the kernel sets one up as the
// server needs it, Asio when asked to or otherwise. The rest of the suite runs against both,
// so a server that fell back without cause would leave the io_uring loop untested.
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "LineServer.h"

namespace {

// Rings open in this process, counted by their descriptors.
int Rings() {
  int rings = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[io_uring]") {
      ++rings;
    }
  }
  return rings;
}

// Whether this kernel sets up a ring with the flags the server asks for.
bool KernelHasTheRing() {
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  const long fd = syscall(__NR_io_uring_setup, 4, &params);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

struct Env {  // sets a variable for the scope, then puts back what was there
  std::string name;
  std::optional<std::string> old;
  Env(const char* n, const char* value) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
    if (value) setenv(n, value, 1);
    else unsetenv(n);
  }
  ~Env() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

TEST(LineServerLoop, IoUringWhereTheKernelHasItUnlessAskedForAsio) {
  const struct {
    const char* loop;  // KX_LINE_SERVER_LOOP
    bool ring;         // a ring while the server runs
  } cases[] = {
      {nullptr, KernelHasTheRing()},
      {"", KernelHasTheRing()},
      {"asio", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loop ? c.loop : "(unset)");
    Env env("KX_LINE_SERVER_LOOP", c.loop);
    const int before = Rings();
    LineServer server(0);
    EXPECT_EQ(Rings() - before, c.ring ? 1 : 0);
  }
}

}  // namespace
