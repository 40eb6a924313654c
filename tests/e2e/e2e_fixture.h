// Helpers for the end-to-end tests: a scratch directory of fixtures, the real
// helper behind a Connection, and runs of the real peekfs binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/lib/connection.h"

namespace peekfs::e2e {

inline constexpr const char* kHelper = PEEKFS_HELPER_PATH;
inline constexpr const char* kCli = PEEKFS_CLI_PATH;

// A fresh directory under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(std::string_view name) const;
  // Each gives the new path. Modification times are set to `mtimeNs`.
  std::string writeFile(std::string_view name, std::string_view content, int mode = 0644,
                        int64_t mtimeNs = kFixedTime) const;
  std::string makeDir(std::string_view name, int mode = 0755) const;
  std::string makeSymlink(std::string_view name, std::string_view target) const;
  // Sets the modification time without following a symbolic link.
  void setTime(const std::string& path, int64_t mtimeNs = kFixedTime) const;
  // The names in a directory (no "." and ".."), sorted.
  std::vector<std::string> names(std::string_view dir = "") const;

  // 2001-09-09 01:46:40.123456789 UTC
  static constexpr int64_t kFixedTime = 1000000000123456789;

 private:
  std::string path_;
};

// `size` bytes that differ between neighbouring chunks and reads, so that a
// misplaced chunk shows.
std::string patternBytes(size_t size);

std::string readLocalFile(const std::string& path);

// The helper as a child process.
std::unique_ptr<client::Connection> startHelper(std::vector<std::string> argv = {kHelper});

struct CliRun {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs peekfs with `args` (and TZ=UTC, standard input from /dev/null), waits
// for it and gives its exit and its complete output.
CliRun runCli(const std::vector<std::string>& args);

}  // namespace peekfs::e2e
