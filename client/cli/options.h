// The command line: global options, the command and its arguments.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "protocol/messages.h"

namespace peekfs::cli {

struct Options {
  std::optional<std::string> via;  // a shell command that reaches the helper
  routeRequest route;
  std::chrono::milliseconds timeout{30000};
  bool help = false;
  bool version = false;
  std::string command;            // empty with help or version
  bool longListing = false;       // ls -l
  std::vector<std::string> args;  // the command's operands
};

// Gives the options, or an Invalid status whose message explains the usage
// error: an unknown option or command, or operands that the command cannot
// take. Global options come before the command; `--` ends the options.
Result<Options> parseCommandLine(int argc, const char* const* argv);

}  // namespace peekfs::cli
