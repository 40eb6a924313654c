/*
 * Records a failure and tells the command whether to stop.
 */
#include "client/cli/commands.h"

namespace peekfs::cli {

// True means stop; a kLocal error goes unreported once output has failed.
bool Context::fail(std::string_view what, const client::Error& error) {
  status = 1;
  bool outputFailed = error.kind() == client::Error::Kind::kLocal && out.failed();
  if (!outputFailed) reportError(what, error);
  return error.isTransport() || out.failed();
}

}  // namespace peekfs::cli
