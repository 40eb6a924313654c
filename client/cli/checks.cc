#include "client/cli/checks.h"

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
  return checkAbsolutePaths(options);
}

Status checkGet(const Options& options) {
  Options sources = options;
  if (sources.args.size() > 1) sources.args.pop_back();
  return checkAbsolutePaths(sources);
}

}  // namespace peekfs::cli
