#include "client/cli/commands.h"

namespace peekfs::cli {

// The data goes from the helper's pipe straight to standard output: spliced
// where it is a pipe or a file, else written in pieces.
int runCat(Context& ctx) {
  for (const std::string& path : ctx.options.args) {
    if (Status s = ctx.out.flush(); !s.ok()) break;
    client::Outcome<client::FileRead> read = ctx.client.readFileTo(path, ctx.out.fd());
    if (read.ok()) continue;
    if (read.error().kind() == client::Error::Kind::kLocal)
      ctx.out.noteFailure(read.error().status());
    if (ctx.fail(path, read.error())) break;
  }
  return ctx.status;
}

}  // namespace peekfs::cli
