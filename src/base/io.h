// System-call wrappers that retry on EINTR and finish partial transfers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/status.h"

namespace peekfs {

// Writes every byte of `data` to `fd`, continuing after partial writes and
// interrupted calls, and waiting when a non-blocking descriptor is full.
// A write to a pipe nobody reads raises SIGPIPE as usual.
Status writeAll(int fd, std::span<const uint8_t> data);

// Positional reads from `offset` until `buf` is full or the end of the file,
// retrying on EINTR; no file position is used, so threads may share `fd`.
// Gives the number of bytes read (less than buf.size() only at the end of the file).
Result<size_t> preadFull(int fd, std::span<uint8_t> buf, int64_t offset);

// close(2) whose result is ignored on purpose; EINTR is not retried because
// the descriptor is released either way on Linux.
void closeQuietly(int fd);

}  // namespace peekfs
