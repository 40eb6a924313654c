#include <algorithm>
#include <optional>

#include "client/cli/commands.h"
#include "client/cli/format.h"

namespace peekfs::cli {
namespace {

struct Row {
  uint32_t mode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  std::string name;
};

struct Style {
  bool longListing = false;
  char end = '\n';  // ends each line: NUL with --null
};

// Names alone, or one long line per row with the sizes aligned.
void printRows(Output& out, const std::vector<Row>& rows, const Style& style) {
  size_t sizeWidth = 0;
  for (const Row& r : rows) sizeWidth = std::max(sizeWidth, std::to_string(r.size).size());
  for (const Row& r : rows) {
    if (style.longListing) {
      std::string size = std::to_string(r.size);
      out.text(modeString(r.mode) + " " + std::string(sizeWidth - size.size(), ' ') + size + " " +
               formatTime(r.mtimeNs, false) + " ");
    }
    out.name(r.name);
    out.text({&style.end, 1});
  }
}

std::vector<Row> entryRows(const listResult& result) {
  std::vector<Row> rows;
  rows.reserve(result.Entries.size());
  for (const listEntry& e : result.Entries) rows.push_back({e.Mode, e.Size, e.MtimeNs, e.Name});
  return rows;
}

}  // namespace

// Every operand is listed as a directory first; the ones that are not
// directories are then described by STAT and shown as one row each.
int runLs(Context& ctx) {
  const std::vector<std::string>& paths = ctx.options.args;
  std::vector<client::Outcome<listResult>> listed = ctx.client.listEach(paths);
  std::vector<std::string> notDirectories;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!listed[i].ok() && listed[i].error().name() == ErrorName::kENOTDIR) {
      notDirectories.push_back(paths[i]);
    }
  }
  std::vector<client::Outcome<statReply>> stats = ctx.client.statEach(notDirectories);
  Style style{ctx.options.flags.has("long"), ctx.options.flags.has("null") ? '\0' : '\n'};
  size_t nextStat = 0;
  bool printed = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::optional<client::Error> error;
    if (listed[i].ok()) {
      if (paths.size() > 1) {
        if (printed) ctx.out.text({&style.end, 1});
        ctx.out.name(paths[i]);
        ctx.out.text(":");
        ctx.out.text({&style.end, 1});
      }
      printRows(ctx.out, entryRows(*listed[i]), style);
      printed = true;
    } else if (listed[i].error().name() != ErrorName::kENOTDIR) {
      error = listed[i].error();
    } else if (const auto& st = stats[nextStat++]; st.ok()) {
      printRows(ctx.out, {{st->Mode, st->Size, st->MtimeNs, paths[i]}}, style);
      printed = true;
    } else {
      error = st.error();
    }
    if (error && ctx.fail(paths[i], *error)) break;
  }
  return ctx.status;
}

}  // namespace peekfs::cli
