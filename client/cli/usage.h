// The help texts, generated from the command table, and --version.
#pragma once

#include <string>

namespace peekfs::cli {

struct Command;

// `peekfs --help` and `peekfs help`: the usage, every command, the global options.
std::string helpText();
// `peekfs help COMMAND` and `peekfs COMMAND --help`.
std::string commandHelpText(const Command& command);
std::string versionText();
// "ls [OPTIONS] [PATH...]"
std::string synopsis(const Command& command);
// The hint printed after a usage error.
std::string tryHelpText(const Command* command);

}  // namespace peekfs::cli
