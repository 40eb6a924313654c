// The help texts, generated from the command table, and --version.
#pragma once

#include <string>

namespace peekfs::cli {

struct CommandSpec;

// `peekfs --help` and `peekfs help`: the usage, every command, the global options.
std::string helpText();
// `peekfs help COMMAND` and `peekfs COMMAND --help`.
std::string commandHelpText(const CommandSpec& command);
std::string versionText();
// The hint printed after a usage error.
std::string tryHelpText(const CommandSpec* command);

}  // namespace peekfs::cli
