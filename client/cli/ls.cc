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

// Names alone, or one long line per row with the sizes aligned.
void printRows(Output& out, const std::vector<Row>& rows, bool longListing) {
  size_t sizeWidth = 0;
  for (const Row& r : rows) sizeWidth = std::max(sizeWidth, std::to_string(r.size).size());
  for (const Row& r : rows) {
    if (!longListing) {
      out.text(r.name + "\n");
      continue;
    }
    std::string size = std::to_string(r.size);
    out.text(modeString(r.mode) + " " + std::string(sizeWidth - size.size(), ' ') + size + " " +
             formatTime(r.mtimeNs, false) + " " + r.name + "\n");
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
    if (!listed[i].ok() && listed[i].error().errnoName() == "ENOTDIR") {
      notDirectories.push_back(paths[i]);
    }
  }
  std::vector<client::Outcome<statReply>> stats = ctx.client.statEach(notDirectories);
  size_t nextStat = 0;
  bool printed = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::optional<client::Error> error;
    if (listed[i].ok()) {
      if (paths.size() > 1) ctx.out.text((printed ? "\n" : "") + paths[i] + ":\n");
      printRows(ctx.out, entryRows(*listed[i]), ctx.options.flags.has("long"));
      printed = true;
    } else if (listed[i].error().errnoName() != "ENOTDIR") {
      error = listed[i].error();
    } else if (const auto& st = stats[nextStat++]; st.ok()) {
      printRows(ctx.out, {{st->Mode, st->Size, st->MtimeNs, paths[i]}},
                ctx.options.flags.has("long"));
      printed = true;
    } else {
      error = st.error();
    }
    if (error && ctx.fail(paths[i], *error)) break;
  }
  return ctx.status;
}

}  // namespace peekfs::cli
