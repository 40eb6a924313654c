// Runs the real `peekfs mount` over the real helper against a scratch tree,
// and never leaves a mount behind: teardown detaches it whatever happened.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace peekfs::mounttest {

inline constexpr const char* kCli = PEEKFS_CLI_PATH;
inline constexpr const char* kHelper = PEEKFS_HELPER_PATH;
// A stand-in helper (tests/e2e/fake_helper.cpp); its argument picks its behaviour.
inline constexpr const char* kFakeHelper = PEEKFS_FAKE_HELPER_PATH;

using peekfs::testing::ScratchDir;

struct Shell {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;  // standard output
};
// Runs `command` with /bin/sh -c; standard error goes to the test's.
Shell sh(const std::string& command);

// Single-quotes `s` for the shell.
std::string quoted(const std::string& s);

using peekfs::testing::patternBytes;

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts `peekfs [global] mount -f [extra...] remote mountpoint` and waits
  // until the file system is in place. Fails the test when the program ends
  // before that.
  void mount(const std::vector<std::string>& extra = {},
             const std::vector<std::string>& global = {});
  void mount(const std::string& remote, const std::vector<std::string>& extra,
             const std::vector<std::string>& global);
  bool isMounted() const;
  // Waits for the mount program to end and gives its exit status (-1 when
  // it died of a signal).
  int waitForExit();
  // The helper started by the mount program.
  pid_t helperPid() const;
  std::string mnt(const std::string& name = "") const { return mnt_.at(name); }
  // What the mount program wrote to standard error so far.
  std::string programErrors() const;

  ScratchDir src_;
  ScratchDir mnt_;
  ScratchDir logs_;
  pid_t pid_ = -1;
};

}  // namespace peekfs::mounttest
