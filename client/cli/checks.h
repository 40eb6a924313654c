// The checks that run on a command's operands and flags before any helper is
// started (Command::check); a failure is a usage error.
#pragma once

#include <utility>

#include "base/status.h"
#include "client/cli/commands.h"

namespace peekfs::cli {

// Every operand is an absolute path, and the flags read as `parse` reads
// them: the check of the commands that walk remote trees.
template <class Parsed>
Status checkPathsAndFlags(const Options& options, Result<Parsed> (*parse)(const Options&)) {
  if (Status s = checkAbsolutePaths(options); !s.ok()) return s;
  Result<Parsed> parsed = parse(options);
  return parsed.ok() ? Status::Ok() : std::move(parsed).status();
}

}  // namespace peekfs::cli
