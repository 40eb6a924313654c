// A tar archive (ustar) of a few files, in memory: what `docker cp -` and
// `docker import -` read to copy the helper into a container or to make the
// sidecar image, without a staging folder or a tar program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace peekfs::cli {

// The whole of the local file `path`.
Result<std::string> readWholeFile(const std::string& path);

class TarArchive {
 public:
  // A directory entry (mode 0755, owned by root).
  void addDirectory(std::string_view name);
  // A file entry holding the contents of the local file `source` (owned by
  // root, with `mode`). Fails when the file cannot be read.
  // REQUIRES: `name` shorter than 100 bytes.
  Status addFile(std::string_view name, const std::string& source, uint32_t mode);
  // The archive with its two closing zero blocks.
  std::string finish() &&;

 private:
  void header(std::string_view name, char type, uint32_t mode, uint64_t size);
  std::string data_;
};

}  // namespace peekfs::cli
