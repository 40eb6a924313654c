/*
 * Asks for all the paths in one call, then prints the replies in argument order, as text blocks or
 * as JSON entries. A path that failed is reported in its turn, and the status gathered in the
 * context is the result.
 */
#include "client/cli/commands.h"
#include "client/cli/format.h"
#include "client/cli/json_lines.h"
#include "client/cli/walk.h"

namespace peekfs::cli {

int runStat(Context& ctx) {
  const std::vector<std::string>& paths = ctx.options.args;
  std::vector<client::Outcome<statReply>> replies = ctx.client.statEach(paths);
  bool json = ctx.options.flags.has("json");
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!replies[i].ok()) {
      if (json) writeJsonError(ctx.out, paths[i], replies[i].error());
      // True ends the loop, leaving the later replies unprinted; otherwise the next path follows.
      if (ctx.fail(paths[i], replies[i].error())) break;
      continue;
    }
    const statReply& st = *replies[i];
    // What helpers with the extensions tell besides.
    std::optional<std::string> target;
    // This costs a further request, so only symlinks get it. If it fails, the entry is still
    // printed, without a target and without changing the status.
    if (st.Type == kindname::kSymlink && ctx.client.extensions().has(Extension::kReadlink)) {
      auto read = ctx.client.readlink(paths[i]);
      if (read.ok()) target = std::move(*read);
    }
    if (json) {
      writeJsonEntry(ctx.out, paths[i], baseName(paths[i]), entryOf(st, baseName(paths[i])),
                     target);
      continue;
    }
    ctx.out.name(paths[i]);
    ctx.out.text("\n  type   ");
    ctx.out.field(st.Type);
    ctx.out.text("\n");
    ctx.out.text("  size   " + std::to_string(st.Size) + "\n");
    ctx.out.text("  mode   " + modeString(st.Mode) + " " + octalMode(st.Mode) + "\n");
    ctx.out.text("  mtime  " + formatTime(st.MtimeNs, true) + "\n");
    // These fields are optional: one the reply lacks is left out, not shown as 0.
    if (st.Uid) ctx.out.text("  owner  " + std::to_string(*st.Uid) + "\n");
    if (st.Gid) ctx.out.text("  group  " + std::to_string(*st.Gid) + "\n");
    if (st.Nlink) ctx.out.text("  links  " + std::to_string(*st.Nlink) + "\n");
    if (st.Ino) ctx.out.text("  inode  " + std::to_string(*st.Ino) + "\n");
    if (st.Dev) ctx.out.text("  device " + std::to_string(*st.Dev) + "\n");
    if (target) {
      ctx.out.text("  target ");
      ctx.out.name(*target);
      ctx.out.text("\n");
    }
  }
  return ctx.status;
}

}  // namespace peekfs::cli
