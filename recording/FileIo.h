#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Writes all `size` bytes to `fd`; false with the system's reason in `error` when it cannot.
bool WriteAll(int fd, const char* data, size_t size, std::string& error);

// The size of the file open as `fd`, or 0 when it cannot be told.
uint64_t FileSize(int fd);

// Cuts the file back to `size` bytes, so a frame that failed halfway leaves nothing behind.
void TruncateTo(int fd, uint64_t size);
