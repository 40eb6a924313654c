#include "client/cli/commands.h"

namespace peekfs::cli {

int runCat(Context& ctx) {
  client::ChunkSink toOutput = [&](std::span<const uint8_t> data) { return ctx.out.raw(data); };
  for (const std::string& path : ctx.options.args) {
    client::Outcome<client::FileRead> read = ctx.client.readFile(path, toOutput);
    if (!read.ok() && ctx.fail(path, read.error())) break;
  }
  return ctx.status;
}

}  // namespace peekfs::cli
