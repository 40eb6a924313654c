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
// name in unsigned byte order. The path is opened like a file for OPEN, so a
// final symbolic link is followed and a non-directory fails while reading.
// Failures (message "<op> <path>: <description>"):
//   open        the path cannot be opened;
//   readdirent  the directory records cannot be read (ENOTDIR for a non-directory);
//   lstat       an entry without a file type cannot be described, for another
//               reason than having vanished (vanished entries are dropped).
// REQUIRES: `path` holds no NUL byte.
Result<std::vector<DirectoryEntry>> readDirectory(const std::string& path);

// "<directory>/<name>", joined as they are.
std::string entryPath(const std::string& directory, const std::string& name);

}  // namespace peekfs
