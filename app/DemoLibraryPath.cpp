// SPDX-License-Identifier: GPL-3.0-or-later
#include "DemoLibraryPath.h"

#include <system_error>

#ifndef KX_DEMO_INSTALL_DIR
#error "KX_DEMO_INSTALL_DIR must be the demo library's folder relative to the executable's"
#endif

// Turns the running executable's folder into ordered lists of places for the bundled libraries, by
// text alone: the lists are not checked against the disk, so the caller takes the first path that
// exists.
std::vector<std::filesystem::path> DemoLibraryCandidates(const std::filesystem::path& executableDir) {
  const std::filesystem::path name = "libkestrix32.so";
  return {
      (executableDir / KX_DEMO_INSTALL_DIR / name).lexically_normal(),
      (executableDir / ".." / "driver" / "demo" / name).lexically_normal(),  // build/app -> build/driver/demo
  };
}

std::vector<std::filesystem::path> ReplayLibraryCandidates(const std::filesystem::path& executableDir) {
  const std::filesystem::path name = "libkestrix32.so";
  // From /x/build/app the second entry becomes /x/build/driver/replay/libkestrix32.so: the ".."
  // cancels "app" textually, without following symlinks.
  return {
      (executableDir / KX_DEMO_INSTALL_DIR / "replay" / name).lexically_normal(),
      (executableDir / ".." / "driver" / "replay" / name).lexically_normal(),  // build/app -> build/driver/replay
  };
}

std::filesystem::path ExecutableDir() {
  std::error_code error;
  // With the error_code overload a failed read sets error instead of throwing, so callers get an
  // empty path.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
}
