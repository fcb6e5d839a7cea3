// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Sha256.h"

// Wraps POSIX file calls so that callers see whole results: interrupted reads and writes are
// retried and short ones continued. Writes go to the descriptor's own position, while the reads
// used for hashing name their offset and leave that position alone. A failed write may leave part
// of its data behind, which the truncation can cut off. The atomic replacement builds on the full
// write.
bool WriteAll(int fd, const char* data, size_t size, std::string& error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    // No progress is reported as a full disk; looping on would never end.
    if (n == 0) {
      error = std::strerror(ENOSPC);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

uint64_t FileSize(int fd) {
  struct stat st {};
  // A failed fstat also gives 0, so the result alone cannot tell it from an empty file.
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void TruncateTo(int fd, uint64_t size) {
  [[maybe_unused]] const int rc = ::ftruncate(fd, static_cast<off_t>(size));
}

int OpenRegularFile(const std::string& path, uint64_t& size, std::string& error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    ::close(fd);
    return -1;
  }
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

int64_t ReadAt(int fd, uint64_t offset, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file: the caller gets a count shorter than it asked for, not an error.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool HashRange(int fd, uint64_t from, uint64_t to, Sha256& sha, std::string& error,
               const std::function<void(const char*, size_t)>& visit) {
  constexpr size_t kBlock = 1 << 20;
  // A range under 1 MiB gets a block of just its size; an empty or reversed one gets none, and the
  // loop is skipped with success.
  std::vector<char> block(static_cast<size_t>(std::min<uint64_t>(kBlock, to > from ? to - from : 0)));
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), to - from));
    const int64_t got = ReadAt(fd, from, block.data(), want);
    if (got < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (got == 0) {
      error = "the file ended early";
      return false;
    }
    sha.Add(block.data(), static_cast<size_t>(got));
    if (visit) visit(block.data(), static_cast<size_t>(got));
    from += static_cast<uint64_t>(got);
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  const std::filesystem::path file(path);
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
  const std::string name = file.filename().string();
  // In the target's own folder, because rename cannot cross file systems.
  std::string temporary = folder + "/." + name + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string why;
  bool ok = WriteAll(fd, text.data(), text.size(), why);
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    why = std::strerror(errno);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0 && ok) {
    ok = false;
    why = std::strerror(errno);
  }
  // Replaces the target in one step, so a reader opens either the old text or the new; after an
  // earlier failure it is skipped and the old file stays.
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    why = std::strerror(errno);
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    error = "writing " + path + " failed: " + why;
    return false;
  }
  // The rename itself is durable once the folder is synced.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}
