// The short commands a target needs around a session (docker cp, docker
// inspect, docker import, ...): run to their end with their output kept, so
// that a failure can be explained and nothing reaches our standard output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace peekfs::cli {

struct SideResult {
  bool exitedZero = false;
  std::string how;     // "exit status 1", "signal 9"; empty for status 0
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) with `input` on its standard input, until
// it ends or `timeout` passes (then it is killed, and that is an error).
// Fails only when it cannot be run or does not finish in time.
Result<SideResult> runSide(const std::vector<std::string>& argv, std::string_view input,
                           std::chrono::milliseconds timeout);

// The last non-empty line of `output`, without its line ending: what a
// failing command says last is usually why.
std::string lastLine(std::string_view output);

}  // namespace peekfs::cli
