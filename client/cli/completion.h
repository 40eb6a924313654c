// The completion scripts and the manual's and docs' command tables, written
// from the command table (completion.cc).
#pragma once

#include <string>

namespace peekfs::cli {

std::string bashCompletion();
std::string zshCompletion();
std::string fishCompletion();
// The COMMANDS section of man/peekfs.1 and the command table of docs/cli.md.
std::string manCommands();
std::string markdownCommands();

}  // namespace peekfs::cli
