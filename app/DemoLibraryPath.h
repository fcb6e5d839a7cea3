// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where --demo finds the bundled demo board library: beside the executable, never on the
// system's library search path, so a real board's driver always wins without --demo, and an
// installed tree still works after it has been moved to another prefix.
#include <filesystem>
#include <vector>

// The places tried, in order: the install's private folder, then the build tree's.
std::vector<std::filesystem::path> DemoLibraryCandidates(const std::filesystem::path& executableDir);

// Likewise for --replay's library (a folder of its own, since it has the same file name).
std::vector<std::filesystem::path> ReplayLibraryCandidates(const std::filesystem::path& executableDir);

// The folder of the running executable (from /proc/self/exe); empty when it cannot be read.
std::filesystem::path ExecutableDir();
