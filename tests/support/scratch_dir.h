// A fresh directory of fixtures under /tmp, removed with everything in it at
// the end of the test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace peekfs::testing {

class ScratchDir {
 public:
  // 2001-09-09 01:46:40.123456789 UTC
  static constexpr int64_t kFixedTime = 1000000000123456789;

  ScratchDir();
  // Makes every directory searchable again first, so that all can be removed.
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name, or path() itself for an empty name.
  std::string at(std::string_view name) const;

  // Each creates the named entry and gives its path. Modes are set exactly,
  // whatever the umask; files and links get the modification time kFixedTime.
  std::string writeFile(std::string_view name, std::string_view content, int mode = 0644) const;
  std::string makeDir(std::string_view name, int mode = 0755) const;
  std::string makeSymlink(std::string_view name, std::string_view target) const;
  std::string makeFifo(std::string_view name) const;
  // A unix socket bound at `name`; the socket itself is closed again.
  std::string makeSocket(std::string_view name) const;

  // Sets the modification time without following a symbolic link.
  static void setTime(const std::string& path, int64_t mtimeNs = kFixedTime);
  // The names in a directory (no "." and ".."), sorted.
  std::vector<std::string> names(std::string_view dir = "") const;

 private:
  std::string path_;
};

// `size` bytes that differ between neighbouring blocks, so that a misplaced
// chunk or block of a copy shows.
std::string patternBytes(size_t size, uint32_t seed = 2463534242u);

}  // namespace peekfs::testing
