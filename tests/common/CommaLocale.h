// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A locale whose decimal separator is a comma, generated into a private directory so that a
// test can run code under it with nothing installed system-wide: the C library finds it
// through LOCPATH. Needs localedef and the locale sources (Debian's "locales" package).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class CommaLocale {
 public:
  static constexpr const char* kName = "de_DE.UTF-8";

  CommaLocale() {
    char pattern[] = "/tmp/kx-locale-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    const std::string out = dir_ + "/" + kName;
    const pid_t pid = fork();
    if (pid == 0) {
      // Quiet: localedef warns about the sources' style, which is no failure here.
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("localedef", "localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    ok_ = std::filesystem::exists(out + "/LC_NUMERIC");
  }
  ~CommaLocale() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  bool Ok() const { return ok_; }
  // The value for LOCPATH.
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  bool ok_ = false;
};
