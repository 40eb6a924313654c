// Reading one directory for LIST.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace peekfs {

struct DirectoryEntry {
  std::string name;  // as the directory gives it
  // The entry's status when it had to be taken while reading (the directory
  // gave no file type); otherwise it is taken later.
  std::optional<struct stat> status;
};

// The entries of the directory at `path`, without "." and "..", sorted by
// name in unsigned byte order. A final symbolic link is followed; anything
// but a directory is refused without being opened.
// Failures (message "<op> <path>: <description>"):
//   open        the path cannot be described or opened;
//   readdirent  the path is not a directory (ENOTDIR), or its records cannot be read;
//   lstat       an entry without a file type cannot be described, for another
//               reason than having vanished (vanished entries are dropped).
// REQUIRES: `path` holds no NUL byte.
// Reading stops with a Limit status as soon as the entries' names plus
// `perEntry` bytes for each pass `maxBytes`: a reply that holds them cannot be sent.
Result<std::vector<DirectoryEntry>> readDirectory(const std::string& path, size_t maxBytes,
                                                  size_t perEntry);

// "<directory>/<name>", joined as they are.
std::string entryPath(const std::string& directory, const std::string& name);

}  // namespace peekfs
