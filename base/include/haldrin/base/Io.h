#pragma once

#include <sys/types.h>

#include <cstddef>

// Whole reads and writes: the loops that every short read or write needs.
namespace haldrin::io {

// Reads until `length` bytes or the end of the file, from `offset` on (or from the file position
// when `offset` is negative). Returns how many bytes it read, or -1 with errno set.
ssize_t ReadFull(int fd, char* data, std::size_t length, off_t offset = -1);

// Writes all `length` bytes at `offset` (or at the file position when `offset` is negative).
// Returns false with errno set when it cannot; a write that makes no progress sets EIO.
bool WriteFull(int fd, const char* data, std::size_t length, off_t offset = -1);

}  // namespace haldrin::io
