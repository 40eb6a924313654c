// Helpers for the end-to-end tests: a scratch directory of fixtures, the real
// helper behind a Connection, and runs of the real peekfs binary.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/lib/connection.h"
#include "support/scratch_dir.h"

namespace peekfs::e2e {

inline constexpr const char* kHelper = PEEKFS_HELPER_PATH;
inline constexpr const char* kCli = PEEKFS_CLI_PATH;
// A hostile stand-in for the helper; its one argument names its misbehaviour.
inline constexpr const char* kFakeHelper = PEEKFS_FAKE_HELPER_PATH;

using peekfs::testing::ScratchDir;

using peekfs::testing::patternBytes;

std::string readLocalFile(const std::string& path);

// The helper as a child process.
std::unique_ptr<client::Connection> startHelper(std::vector<std::string> argv = {kHelper});

struct CliRun {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

enum class Stdout {
  kFile,      // a regular file
  kTerminal,  // a pseudo-terminal in raw mode (no newline translation)
  kClosed,
};

// Runs peekfs with `args` (and TZ=UTC plus `env`, standard input from /dev/null), waits
// for it and gives its exit and its complete output.
CliRun runCli(const std::vector<std::string>& args, Stdout out = Stdout::kFile,
              std::vector<std::string> env = {});

// Runs `command` with /bin/sh and gives its standard output; a command that
// fails fails the test. For the local tools the CLI is compared with.
std::string shell(const std::string& command);
// The same with TZ=UTC and LC_ALL=C, as the CLI runs under runCli.
std::string utcShell(const std::string& command);
// Each of `words` single-quoted for the shell, each after a blank.
std::string quotedWords(const std::vector<std::string>& words);
// The records of `text` that `end` ends, in order.
std::vector<std::string> records(std::string_view text, char end = '\n');
// The same sorted: output compared without regard to the order of a walk.
std::vector<std::string> sortedRecords(std::string_view text, char end = '\n');

// The processes of process group `group` that still run (not zombies) once
// they had a minute to die: a signal sent is not yet a process ended.
std::vector<pid_t> survivorsOfGroup(pid_t group);

}  // namespace peekfs::e2e
