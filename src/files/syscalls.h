// The file-system calls of the file service, retried on EINTR. Failures are
// Status::System with the error number; the caller names the operation.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/status.h"

namespace peekfs {

// Opens `path` read-only and close-on-exec, following a final symbolic link.
// O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and
// O_NOCTTY keeps a terminal from becoming the controlling terminal.
// REQUIRES: `path` holds no NUL byte.
Result<int> openForReading(const std::string& path);

// Opens the directory `path` read-only and close-on-exec, following a final
// symbolic link; anything but a directory fails with ENOTDIR before it is
// opened, so opening has no side effects on devices.
// REQUIRES: `path` holds no NUL byte.
Result<int> openDirectory(const std::string& path);

// Status of `path`, following a final symbolic link as open does.
// REQUIRES: `path` holds no NUL byte.
Result<struct stat> statFollowing(const std::string& path);

// Status of `path` without following a final symbolic link.
// REQUIRES: `path` holds no NUL byte.
Result<struct stat> statPath(const std::string& path);

// The target of the symbolic link `path`, exactly as stored: up to
// `maxBytes` bytes; a longer one fails with ENAMETOOLONG.
// REQUIRES: `path` holds no NUL byte.
Result<std::string> readLink(const std::string& path, size_t maxBytes);

// Status of the open file `fd`.
Result<struct stat> statFile(int fd);

// Clears O_NONBLOCK, so that reads of the opened file behave normally.
Status clearNonBlocking(int fd);

}  // namespace peekfs
