// How the command line reaches its helper.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace peekfs::cli {

// The argv that starts the helper: `via` run by /bin/sh -c; otherwise
// peekfs-helper from the directory of this program, else from PATH.
std::vector<std::string> helperCommand(const std::optional<std::string>& via);

}  // namespace peekfs::cli
