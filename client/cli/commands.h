// The commands. Each runs against a helper whose session is open and gives
// the exit status: 0 when every operation succeeded, 1 when any failed.
// Failures of standard output end a command quietly; the caller reports them.
// Failures are reported on standard error as they happen; a transport
// failure ends the command at once.
#pragma once

#include "client/cli/options.h"
#include "client/cli/output.h"
#include "client/lib/client.h"

namespace peekfs::cli {

struct Context {
  client::Client& client;
  Output& out;
  const Options& options;
  int status = 0;  // the exit status so far

  // Reports `error` about `what` (unless it is the failure of standard
  // output, which the caller reports once) and marks the command failed.
  // True when the command cannot go on: the connection or the output failed.
  bool fail(std::string_view what, const client::Error& error);
};

int runPing(Context& ctx);
int runStat(Context& ctx);
int runLs(Context& ctx);
int runCat(Context& ctx);
int runGet(Context& ctx);
int runTree(Context& ctx);

}  // namespace peekfs::cli
