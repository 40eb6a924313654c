// tree: the directory tree under PATH, drawn depth first in byte order. The
// directories are listed by the shared walk (walk.h): level by level, many
// per LIST, untrusted names skipped, depth bounded. Symbolic links are shown,
// never followed.
#include <map>

#include "client/cli/checks.h"
#include "client/cli/commands.h"
#include "client/cli/format.h"
#include "client/cli/json_lines.h"
#include "client/cli/walk.h"

namespace peekfs::cli {
namespace {

struct TreeStyle {
  size_t maxLevel = kMaxWalkDepth;  // -L: levels shown below PATH
  bool dirsOnly = false;            // -d
  bool sizes = false;               // -s or -h
  bool human = false;               // -h
  bool json = false;
};

Result<TreeStyle> parseTreeStyle(const Options& options) {
  TreeStyle s;
  if (const std::string* v = options.flags.value("level")) {
    size_t n = 0;
    for (char c : *v) {
      if (c < '0' || c > '9' || n > kMaxWalkDepth) {
        return Status::Invalid("-L wants a number of levels, not '" + *v + "'");
      }
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (v->empty() || n == 0) return Status::Invalid("-L wants at least 1 level, not '" + *v + "'");
    s.maxLevel = std::min(n, kMaxWalkDepth);
  }
  s.dirsOnly = options.flags.has("dirs-only");
  s.human = options.flags.has("human-readable");
  s.sizes = s.human || options.flags.has("size");
  s.json = options.flags.has("json");
  return s;
}

// As tree(1) shows sizes: "[       4096]" or, with -h, "[4.0K]".
std::string sizeLabel(int64_t size, bool human) {
  std::string text =
      human ? humanSizeShort(size < 0 ? 0 : static_cast<uint64_t>(size)) : std::to_string(size);
  size_t width = human ? 4 : 11;
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return "[" + text + "]  ";
}

std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

class Tree {
 public:
  Tree(Context& ctx, TreeStyle style) : ctx_(ctx), style_(style) {}

  int run() {
    const std::string& root = ctx_.options.args[0];
    WalkCallbacks callbacks;
    callbacks.listed = [this](const WalkDir& dir, std::vector<listEntry>& entries) {
      if (style_.dirsOnly) {
        std::erase_if(entries, [](const listEntry& e) { return e.Type != "directory"; });
      }
      listings_[dir.path] = std::move(entries);
    };
    callbacks.failed = [this](const WalkDir& dir, const client::Error& error) {
      if (style_.json) writeJsonError(ctx_.out, dir.path, error);
    };
    listEntry rootMeta{0, 0, baseName(root), 0, "directory"};
    if (!walkTree(ctx_, {{root, 0, 0, kNoParent, rootMeta}},
                  {.listBelowDepth = style_.maxLevel,
                   .maxHeldBytes = kMaxHeldWalkBytes,
                   .entriesHeld = true},
                  callbacks)) {
      return ctx_.status;
    }
    auto it = listings_.find(root);
    if (it == listings_.end()) return ctx_.status;
    if (!style_.json) {
      ctx_.out.name(root);
      ctx_.out.text("\n");
    }
    std::string prefix;
    draw(root, it->second, prefix);
    if (!style_.json) {
      ctx_.out.text("\n" + plural(directories_, "directory", "directories"));
      if (!style_.dirsOnly) ctx_.out.text(", " + plural(files_, "file", "files"));
      ctx_.out.text("\n");
    }
    return ctx_.status;
  }

 private:
  void draw(const std::string& path, const std::vector<listEntry>& entries, std::string& prefix) {
    for (size_t i = 0; i < entries.size() && !ctx_.out.failed(); ++i) {
      const listEntry& e = entries[i];
      bool last = i + 1 == entries.size();
      bool directory = e.Type == "directory";
      ++(directory ? directories_ : files_);
      if (style_.json) {
        writeJsonEntry(ctx_.out, joinPath(path, e.Name), e.Name, e);
      } else {
        ctx_.out.text(prefix);
        ctx_.out.text(last ? "└── " : "├── ");
        if (style_.sizes) ctx_.out.text(sizeLabel(e.Size, style_.human));
        ctx_.out.name(e.Name);
        ctx_.out.text("\n");
      }
      if (!directory) continue;
      std::string childPath = joinPath(path, e.Name);
      auto it = listings_.find(childPath);
      if (it == listings_.end()) continue;
      size_t kept = prefix.size();
      prefix += last ? "    " : "│   ";
      std::vector<listEntry> children = std::move(it->second);
      listings_.erase(it);
      draw(childPath, children, prefix);
      prefix.resize(kept);
    }
  }

  Context& ctx_;
  TreeStyle style_;
  std::map<std::string, std::vector<listEntry>> listings_;
  uint64_t directories_ = 0;
  uint64_t files_ = 0;
};

}  // namespace

Status checkTree(const Options& options) {
  return checkPathsAndFlags(options, parseTreeStyle);
}

int runTree(Context& ctx) {
  Result<TreeStyle> style = parseTreeStyle(ctx.options);
  if (!style.ok()) return 2;  // checkTree refused it before the helper started
  return Tree(ctx, *style).run();
}

}  // namespace peekfs::cli
