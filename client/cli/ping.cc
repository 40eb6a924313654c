/*
 * Asks the client for one ping and prints the nanoseconds it gives as milliseconds, beside the
 * window; a failure goes through ctx.fail() into the status.
 */
#include <stdio.h>

#include "client/cli/commands.h"

namespace peekfs::cli {

int runPing(Context& ctx) {
  client::Outcome<std::chrono::nanoseconds> rtt = ctx.client.ping();
  if (!rtt.ok()) {
    (void)ctx.fail("ping", rtt.error());
    return ctx.status;
  }
  char line[128];
  snprintf(line, sizeof line, "helper answered in %.3f ms (window %lld)\n",
           static_cast<double>(rtt->count()) / 1e6, static_cast<long long>(ctx.client.window()));
  ctx.out.text(line);
  return ctx.status;
}

}  // namespace peekfs::cli
