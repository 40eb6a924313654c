/*
 * Rejects bad operands and flag values as Status::Invalid; checkLs and checkGet each handle their
 * own special case, then share checkAbsolutePaths, which stops at the first relative path.
 */
#include "client/cli/checks.h"

#include "client/cli/ls_colors.h"

namespace peekfs::cli {

Status checkAbsolutePaths(const Options& options) {
  for (const std::string& path : options.args) {
    if (!path.starts_with('/')) {
      return Status::Invalid("'" + path +
                             "' is not an absolute path; paths are absolute on the remote side");
    }
  }
  return Status::Ok();
}

Status checkLs(const Options& options) {
  const std::string* when = options.flags.value("color");
  if (when != nullptr && !isColorWhen(*when)) {
    return Status::Invalid("--color wants always, auto or never, not '" + *when + "'");
  }
  return checkAbsolutePaths(options);
}

Status checkGet(const Options& options) {
  Options sources = options;
  // A lone operand is a source and stays: {/a, out} checks /a, {out} fails.
  if (sources.args.size() > 1) sources.args.pop_back();
  return checkAbsolutePaths(sources);
}

}  // namespace peekfs::cli
