// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Writes all `size` bytes to `fd`; false with the system's reason in `error` when it cannot.
bool WriteAll(int fd, const char* data, size_t size, std::string& error);

// The size of the file open as `fd`, or 0 when it cannot be told.
uint64_t FileSize(int fd);

// Cuts the file back to `size` bytes, so a frame that failed halfway leaves nothing behind.
void TruncateTo(int fd, uint64_t size);

// Replaces `path` by `text` atomically: a temporary file beside it, written, synced, renamed
// over it, and the folder synced, so a crash leaves the old file or the new, never half (a
// manifest beside its recording).
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

class Sha256;

// Opens `path` for reading when it is a regular file, without ever waiting on it (a FIFO's
// open would block until a writer came); -1 with why in `error` (the system's reason, or "not
// a regular file" for a folder, a device, a FIFO...). `size` is its size when opened.
int OpenRegularFile(const std::string& path, uint64_t& size, std::string& error);

// Reads up to `size` bytes at `offset`; fewer only at the file's end. -1 on failure (errno).
int64_t ReadAt(int fd, uint64_t offset, char* data, size_t size);

// Feeds bytes [from, to) of `fd` to `sha` a block at a time, so memory stays the same whatever
// the length; `visit`, when given, sees each block too. False with why in `error` when the
// file ends early or cannot be read.
bool HashRange(int fd, uint64_t from, uint64_t to, Sha256& sha, std::string& error,
               const std::function<void(const char* data, size_t size)>& visit = nullptr);
