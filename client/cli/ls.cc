// ls: operands that are not directories are described (STAT) and shown
// first, as one group; then each directory's entries under a heading. A
// symbolic link given as an operand is listed as the directory it points to,
// unless -l or -d asks about the link itself, as ls(1) does.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include "client/cli/commands.h"
#include "client/cli/format.h"
#include "client/cli/json_lines.h"
#include "client/cli/ls_colors.h"
#include "client/cli/walk.h"
#include "client/lib/escape.h"

namespace peekfs::cli {
namespace {

struct LsStyle {
  bool longListing = false;
  bool all = false;         // -a, -A: names starting with '.' too
  bool asFiles = false;     // -d
  bool recursive = false;   // -R
  bool human = false;       // -h
  bool byTime = false;      // -t
  bool bySize = false;      // -S
  bool reverse = false;     // -r
  bool onePerLine = false;  // -1
  bool json = false;
  bool color = false;  // --color, when it applies
  char end = '\n';     // NUL with --null
};

std::optional<std::string_view> colorWhen(const Flags& f) {
  const std::string* v = f.value("color");
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

LsStyle styleOf(const Flags& f, bool toTerminal) {
  LsStyle s;
  if (f.has("color")) s.color = colorWanted(colorWhen(f), toTerminal).value_or(false);
  s.longListing = f.has("long");
  s.all = f.has("all") || f.has("almost-all");
  s.asFiles = f.has("directory");
  s.recursive = f.has("recursive") && !s.asFiles;
  s.human = f.has("human-readable");
  // As in ls(1), the later of -t and -S decides.
  std::string_view order = f.lastOf({"time", "size"});
  s.byTime = order == "time";
  s.bySize = order == "size";
  s.reverse = f.has("reverse");
  s.onePerLine = f.has("one");
  s.json = f.has("json");
  if (f.has("null")) s.end = '\0';
  return s;
}

// A line to show: an operand's description or a listed entry, both of which
// live until the command ends. Small, as a listing makes one per entry.
struct Row {
  const listEntry* meta = nullptr;
  const std::string* shown = nullptr;  // the name, or the operand as given
};

// The path of a row of the directory `dir`, or of an operand (`dir` empty).
std::string pathOf(const Row& r, std::string_view dir = {}) {
  return dir.empty() ? *r.shown : joinPath(dir, *r.shown);
}

void sortRows(std::vector<Row>& rows, const LsStyle& s) {
  auto byName = [](const Row& a, const Row& b) { return *a.shown < *b.shown; };
  auto before = [&s](const Row& a, const Row& b) {
    if (s.bySize && a.meta->Size != b.meta->Size) return a.meta->Size > b.meta->Size;
    if (s.byTime && !s.bySize && a.meta->MtimeNs != b.meta->MtimeNs) {
      return a.meta->MtimeNs > b.meta->MtimeNs;
    }
    return *a.shown < *b.shown;
  };
  // Listings come sorted by name already.
  bool sorted = !s.bySize && !s.byTime && std::is_sorted(rows.begin(), rows.end(), byName);
  if (!sorted) std::stable_sort(rows.begin(), rows.end(), before);
  if (s.reverse) std::reverse(rows.begin(), rows.end());
}

size_t terminalWidth() {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* c = std::getenv("COLUMNS")) {
    long n = std::strtol(c, nullptr, 10);
    if (n > 0 && n < 10000) return static_cast<size_t>(n);
  }
  return 80;
}

// Display width of escaped text: one column per character (not per byte).
size_t widthOf(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

class Lister {
 public:
  Lister(Context& ctx, LsStyle style) : ctx_(ctx), s_(style) {
    if (s_.color) {
      const char* setting = std::getenv("LS_COLORS");
      colors_.emplace(setting != nullptr ? setting : "");
    }
  }

  int run() {
    std::vector<std::string> operands = ctx_.options.args;
    if (operands.empty()) operands.push_back("/");
    std::vector<client::Outcome<statReply>> stats = ctx_.client.statEach(operands);
    std::vector<Row> files;
    std::vector<Row> dirs;
    operands_ = std::move(operands);
    operandMeta_.reserve(operands_.size());  // rows point into it
    for (size_t i = 0; i < operands_.size(); ++i) {
      const std::string& operand = operands_[i];
      if (!stats[i].ok()) {
        if (s_.json) writeJsonError(ctx_.out, operand, stats[i].error());
        if (ctx_.fail(operand, stats[i].error())) return ctx_.status;
        continue;
      }
      const statReply& st = *stats[i];
      operandMeta_.push_back(entryOf(st, baseName(operand)));
      Row row{&operandMeta_.back(), &operand};
      bool followLink = st.Type == "symlink" && !s_.longListing && !s_.asFiles;
      bool directory = !s_.asFiles && (st.Type == "directory" || followLink);
      (directory ? dirs : files).push_back(row);
    }
    if (!listAll(dirs, files)) return ctx_.status;
    sortRows(files, s_);
    printGroup(files);
    sortRows(dirs, s_);
    bool headings = operands_.size() > 1 || !files.empty() || s_.recursive;
    bool first = files.empty();
    for (const Row& d : dirs) {
      if (!showDirectory(pathOf(d), headings, first)) break;
    }
    return ctx_.status;
  }

 private:
  // Lists the directories (and, with -R, everything below them). A link
  // given as an operand that does not lead to a directory is shown as a file.
  bool listAll(std::vector<Row>& dirs, std::vector<Row>& files) {
    std::vector<std::string> links;
    for (const Row& d : dirs) {
      if (d.meta->Type == "symlink") links.push_back(pathOf(d));
    }
    std::vector<client::Outcome<listResult>> linkLists = listChecked(ctx_.client, links);
    std::vector<Row> kept;
    size_t next = 0;
    for (Row& d : dirs) {
      if (d.meta->Type != "symlink") {
        kept.push_back(d);
        continue;
      }
      const client::Outcome<listResult>& listed = linkLists[next++];
      if (listed.ok()) {
        kept.push_back(d);
      } else if (listed.error().isServer() && (listed.error().name() == ErrorName::kENOTDIR ||
                                               listed.error().name() == ErrorName::kENOENT)) {
        files.push_back(d);
      } else {
        if (s_.json) writeJsonError(ctx_.out, *d.shown, listed.error());
        if (ctx_.fail(*d.shown, listed.error())) return false;
      }
    }
    dirs = std::move(kept);
    std::vector<WalkDir> roots;
    for (const Row& d : dirs) roots.push_back({pathOf(d), 0, roots.size(), kNoParent, *d.meta});
    WalkCallbacks callbacks;
    callbacks.listed = [this](const WalkDir& dir, std::vector<listEntry>& entries) {
      listings_[dir.path] = std::move(entries);
    };
    callbacks.failed = [this](const WalkDir& dir, const client::Error& error) {
      if (s_.json) writeJsonError(ctx_.out, dir.path, error);
    };
    size_t depth = s_.recursive ? kMaxWalkDepth : 1;
    // -R keeps every listing until the walk ends (it may order subdirectories
    // by time or size): bounded as tree is, so an endless tree stops it.
    // Names alone, unless a column, an order or a colour needs more.
    const bool namesSuffice = !s_.longListing && !s_.byTime && !s_.bySize && !s_.color && !s_.json;
    WalkOptions options{
        .listBelowDepth = depth,
        .maxHeldBytes = kMaxHeldWalkBytes,
        .entriesHeld = true,
        .detail = namesSuffice ? client::ListDetail::kNames : client::ListDetail::kFull};
    return walkTree(ctx_, roots, options, callbacks);
  }

  bool showDirectory(const std::string& path, bool headings, bool& first) {
    auto it = listings_.find(path);
    if (it == listings_.end()) return true;  // its failure is reported
    std::vector<Row> rows;
    rows.reserve(it->second.size());
    for (const listEntry& e : it->second) {
      if (!s_.all && e.Name.starts_with('.')) continue;
      rows.push_back({&e, &e.Name});
    }
    sortRows(rows, s_);
    if (headings && !s_.json) {
      if (!first) ctx_.out.text({&s_.end, 1});
      ctx_.out.name(path);
      ctx_.out.text(":");
      ctx_.out.text({&s_.end, 1});
    }
    first = false;
    printGroup(rows, path);
    if (!s_.recursive) return !ctx_.out.failed();
    for (const Row& r : rows) {
      if (ctx_.out.failed()) return false;
      if (r.meta->Type == "directory" && !showDirectory(pathOf(r, path), true, first)) return false;
    }
    return !ctx_.out.failed();
  }

  std::string sizeText(int64_t size) const {
    if (!s_.human) return std::to_string(size);
    return humanSizeShort(size < 0 ? 0 : static_cast<uint64_t>(size));
  }

  // The rows of the directory `dir`, or of operands (`dir` empty).
  void printGroup(const std::vector<Row>& rows, std::string_view dir = {}) {
    if (s_.json) {
      std::vector<std::optional<std::string>> targets = linkTargets(rows, dir);
      for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        writeJsonEntry(ctx_.out, pathOf(r, dir), r.meta->Name, *r.meta, targets[i]);
      }
      return;
    }
    if (s_.longListing) {
      if (!dir.empty()) printTotal(rows);
      return printLong(rows, dir);
    }
    if (ctx_.out.toTerminal() && !s_.onePerLine && s_.end == '\n') return printColumns(rows);
    for (const Row& r : rows) {
      writeName(r);
      ctx_.out.text({&s_.end, 1});
    }
  }

  // A row's name, quoted on a terminal and coloured with --color.
  void writeName(const Row& r) {
    if (!colors_) return ctx_.out.name(*r.shown);
    std::string shown = ctx_.out.toTerminal() ? client::quoteName(*r.shown) : *r.shown;
    ctx_.out.text(colors_->paint(*r.meta, shown));
  }

  // ls -l's first line for a directory. The helper reports no disk blocks,
  // so it adds up apparent sizes, in KiB rounded up per entry.
  void printTotal(const std::vector<Row>& rows) {
    int64_t kib = 0;
    for (const Row& r : rows) kib += (std::max<int64_t>(r.meta->Size, 0) + 1023) / 1024;
    ctx_.out.text("total ");
    ctx_.out.text(s_.human ? humanSizeShort(static_cast<uint64_t>(kib) * 1024)
                           : std::to_string(kib));
    ctx_.out.text({&s_.end, 1});
  }

  // The columns of the helper's ids, when it sends them: link count, owner
  // and group (numeric, as ls -n shows them).
  struct IdWidths {
    size_t links = 0, owner = 0, group = 0;
  };
  static IdWidths idWidths(const std::vector<Row>& rows) {
    IdWidths w;
    for (const Row& r : rows) {
      if (!r.meta->Nlink) continue;
      w.links = std::max(w.links, decimalWidth(static_cast<int64_t>(*r.meta->Nlink)));
      w.owner = std::max(w.owner, decimalWidth(r.meta->Uid.value_or(0)));
      w.group = std::max(w.group, decimalWidth(r.meta->Gid.value_or(0)));
    }
    return w;
  }
  static void appendRight(std::string& line, int64_t n, size_t width) {
    line.append(width - std::min(width, decimalWidth(n)), ' ');
    appendDecimal(line, n);
    line.push_back(' ');
  }

  // The targets of the symbolic links among `rows`, by row; empty for the
  // rest, and for all when the helper cannot read links.
  std::vector<std::optional<std::string>> linkTargets(const std::vector<Row>& rows,
                                                      std::string_view dir) {
    std::vector<std::optional<std::string>> targets(rows.size());
    if (!ctx_.client.extensions().has(Extension::kReadlink)) return targets;
    std::vector<std::string> paths;
    std::vector<size_t> at;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].meta->Type != "symlink") continue;
      paths.push_back(pathOf(rows[i], dir));
      at.push_back(i);
    }
    std::vector<client::Outcome<std::string>> read = ctx_.client.readlinkEach(paths);
    for (size_t k = 0; k < read.size(); ++k) {
      if (read[k].ok()) targets[at[k]] = std::move(*read[k]);
    }
    return targets;
  }

  void printLong(const std::vector<Row>& rows, std::string_view dir) {
    size_t sizeWidth = 0;
    for (const Row& r : rows) {
      size_t width = s_.human ? sizeText(r.meta->Size).size() : decimalWidth(r.meta->Size);
      sizeWidth = std::max(sizeWidth, width);
    }
    IdWidths ids = idWidths(rows);
    std::vector<std::optional<std::string>> targets = linkTargets(rows, dir);
    std::string line;  // reused: no allocation per entry
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      line.assign(modeString(r.meta->Mode));
      line.push_back(' ');
      if (r.meta->Nlink) {
        appendRight(line, static_cast<int64_t>(*r.meta->Nlink), ids.links);
        appendRight(line, r.meta->Uid.value_or(0), ids.owner);
        appendRight(line, r.meta->Gid.value_or(0), ids.group);
      }
      if (s_.human) {
        std::string size = sizeText(r.meta->Size);
        line.append(sizeWidth - size.size(), ' ').append(size);
      } else {
        line.append(sizeWidth - decimalWidth(r.meta->Size), ' ');
        appendDecimal(line, r.meta->Size);
      }
      line.push_back(' ');
      line.append(times_.minutes(r.meta->MtimeNs));
      line.push_back(' ');
      ctx_.out.text(line);
      writeName(r);
      if (targets[i]) {
        ctx_.out.text(" -> ");
        ctx_.out.name(*targets[i]);
      }
      ctx_.out.text({&s_.end, 1});
    }
  }

  // Down then across, as ls fills columns, two spaces apart.
  void printColumns(const std::vector<Row>& rows) {
    if (rows.empty()) return;
    std::vector<std::string> names;
    for (const Row& r : rows) names.push_back(client::quoteName(*r.shown));
    size_t width = terminalWidth();
    size_t n = names.size();
    size_t columns = 1;
    std::vector<size_t> widths{0};
    for (size_t c = n; c >= 1; --c) {
      size_t lines = (n + c - 1) / c;
      std::vector<size_t> w((n + lines - 1) / lines, 0);
      for (size_t i = 0; i < n; ++i) w[i / lines] = std::max(w[i / lines], widthOf(names[i]));
      size_t total = 0;
      for (size_t x : w) total += x + 2;
      if (total - 2 <= width || c == 1) {
        columns = w.size();
        widths = w;
        break;
      }
    }
    size_t lines = (n + columns - 1) / columns;
    for (size_t line = 0; line < lines; ++line) {
      std::string text;
      for (size_t col = 0; col < columns; ++col) {
        size_t i = col * lines + line;
        if (i >= n) break;
        text += colors_ ? colors_->paint(*rows[i].meta, names[i]) : names[i];
        bool lastInLine = col + 1 == columns || i + lines >= n;
        if (!lastInLine) text += std::string(widths[col] + 2 - widthOf(names[i]), ' ');
      }
      ctx_.out.text(text + "\n");
    }
  }

  Context& ctx_;
  LsStyle s_;
  std::vector<std::string> operands_;
  std::vector<listEntry> operandMeta_;
  std::map<std::string, std::vector<listEntry>> listings_;
  TimeText times_;
  std::optional<LsColors> colors_;
};

}  // namespace

int runLs(Context& ctx) {
  return Lister(ctx, styleOf(ctx.options.flags, ctx.out.toTerminal())).run();
}

}  // namespace peekfs::cli
