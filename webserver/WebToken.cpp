// SPDX-License-Identifier: GPL-3.0-or-later
#include "WebToken.h"

#include <fcntl.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

// Loads the secret token from a file, or creates file and token when the path does not exist, and
// compares a presented token with it. LoadOrMakeWebToken opens first and hands over to Make only
// on ENOENT; an existing file that fails a check is reported in why and left untouched.
// WebTokenMatches works on SHA-256 digests and shares no state with the loading.
constexpr size_t kMaxTokenBytes = 256;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::array<uint8_t, SHA256_DIGEST_SIZE> Digest(const std::string& text) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return digest;
}

WebTokenLoad Make(const std::string& path) {
  WebTokenLoad result;
  uint8_t random[16];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    result.why = Errno("no random bytes for a token");
    return result;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t byte : random) {
    // High nibble first: 0xa7 adds "a7", so 16 bytes become 32 characters.
    result.token += kHex[byte >> 4];
    result.token += kHex[byte & 15];
  }
  // O_EXCL: never another's file (nor a link) put there meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    result.why = Errno("cannot make it");
    return result;
  }
  const std::string line = result.token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    result.why = Errno("cannot write it");
    ::unlink(path.c_str());
    return result;
  }
  result.ok = true;
  result.created = true;
  return result;
}

}  // namespace

WebTokenLoad LoadOrMakeWebToken(const std::string& path) {
  WebTokenLoad result;
  // O_NONBLOCK keeps a FIFO at this path from blocking the open before fstat can refuse it;
  // O_NOFOLLOW makes a link fail here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return Make(path);
  if (fd < 0) {
    result.why = Errno("cannot open it");
    return result;
  }
  struct stat st {};
  // Checked through the descriptor, not the path, so the file examined is the one read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    result.why = "it is not a regular file";
    return result;
  }
  // Any group or other bit refuses: 0640 & 077 is 040, while 0600 and 0400 give 0.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    result.why = "others may read or change it (make it mode 0600: chmod 600)";
    return result;
  }
  // A 256-byte token and its newline take 257 bytes, so they fit whole.
  char buffer[kMaxTokenBytes + 2];
  ssize_t got = 0;
  for (ssize_t n; got < static_cast<ssize_t>(sizeof buffer) &&
                  (n = ::read(fd, buffer + got, sizeof buffer - static_cast<size_t>(got))) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may change errno.
      result.why = Errno("cannot read it");
      ::close(fd);
      return result;
    }
    got += n;
  }
  ::close(fd);
  std::string text(buffer, static_cast<size_t>(got));
  text = text.substr(0, text.find('\n'));
  const auto first = text.find_first_not_of(" \t\r");
  const auto last = text.find_last_not_of(" \t\r");
  // With " ab\r", first is 1 and last is 2, leaving "ab".
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  if (text.empty() || text.size() > kMaxTokenBytes) {
    result.why = text.empty() ? "its first line holds no token" : "its token is longer than 256 bytes";
    return result;
  }
  result.ok = true;
  result.token = std::move(text);
  return result;
}

bool WebTokenMatches(const std::string& expected, const std::string& given) {
  // Digests of equal length: the comparison takes the same time whatever the lengths too.
  const auto a = Digest(expected);
  const auto b = Digest(given);
  // An empty expected token matches nothing, not even an empty given one, whose digest would be
  // equal.
  return !expected.empty() && memeql_sec(a.data(), b.data(), a.size()) != 0;
}
