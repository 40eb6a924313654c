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
      if (ctx.fail(paths[i], replies[i].error())) break;
      continue;
    }
    const statReply& st = *replies[i];
    if (json) {
      writeJsonEntry(ctx.out, paths[i], baseName(paths[i]),
                     {st.Mode, st.MtimeNs, baseName(paths[i]), st.Size, st.Type});
      continue;
    }
    ctx.out.name(paths[i]);
    ctx.out.text("\n  type   ");
    ctx.out.field(st.Type);
    ctx.out.text("\n");
    ctx.out.text("  size   " + std::to_string(st.Size) + "\n");
    ctx.out.text("  mode   " + modeString(st.Mode) + " " + octalMode(st.Mode) + "\n");
    ctx.out.text("  mtime  " + formatTime(st.MtimeNs, true) + "\n");
  }
  return ctx.status;
}

}  // namespace peekfs::cli
