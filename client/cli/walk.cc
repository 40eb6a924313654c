#include "client/cli/walk.h"

#include <string.h>

#include <unordered_set>

#include "client/lib/escape.h"

namespace peekfs::cli {
namespace {

class Walk {
 public:
  Walk(Context& ctx, const WalkOptions& options, const WalkCallbacks& callbacks)
      : ctx_(ctx), limit_(std::min(options.listBelowDepth, kMaxWalkDepth)), callbacks_(callbacks) {}

  bool run(std::vector<WalkDir> level) {
    nextId_ = level.size();
    for (size_t i = 0; i < level.size(); ++i) {
      level[i].root = i;
      rootPaths_.push_back(level[i].path);
    }
    level = unvisited(std::move(level));
    while (!level.empty()) {
      if (!listLevel(level)) return false;
      level = unvisited(std::move(next_));
      next_.clear();
    }
    return true;
  }

 private:
  // Keeps the directories of `level` that were not listed before.
  std::vector<WalkDir> unvisited(std::vector<WalkDir> level) {
    std::vector<WalkDir> out;
    for (WalkDir& d : level) {
      if (d.depth >= limit_) continue;
      if (visited_.insert(d.path).second) out.push_back(std::move(d));
    }
    return out;
  }

  bool listLevel(std::vector<WalkDir>& level) {
    std::vector<std::string> paths;
    std::vector<int64_t> hints;
    paths.reserve(level.size());
    for (const WalkDir& d : level) {
      paths.push_back(d.path);
      hints.push_back(d.meta.Size);
    }
    std::vector<client::Outcome<listResult>> listed = ctx_.client.listEach(paths, hints);
    for (size_t i = 0; i < level.size(); ++i) {
      if (!listed[i].ok()) {
        if (ctx_.fail(level[i].path, listed[i].error())) return false;
        if (callbacks_.failed) callbacks_.failed(level[i], listed[i].error());
        continue;
      }
      std::vector<listEntry> entries = checked(level[i], std::move(listed[i]->Entries));
      if (callbacks_.listed) callbacks_.listed(level[i], entries);
      if (ctx_.out.failed()) return false;
      descend(level[i], entries);
    }
    return true;
  }

  // Drops the entries whose names are unusable or repeated, reporting them.
  std::vector<listEntry> checked(const WalkDir& dir, std::vector<listEntry> entries) {
    std::vector<listEntry> kept;
    kept.reserve(entries.size());
    std::unordered_set<std::string_view> seen;
    for (listEntry& e : entries) {
      if (!isValidEntryName(e.Name)) {
        skip(dir, e.Name, "an entry with the impossible name");
        continue;
      }
      kept.push_back(std::move(e));
    }
    std::vector<listEntry> unique;
    unique.reserve(kept.size());
    for (listEntry& e : kept) {
      if (!seen.insert(e.Name).second) {
        skip(dir, e.Name, "a name listed twice");
        continue;
      }
      unique.push_back(e);
    }
    return unique;
  }

  void skip(const WalkDir& dir, std::string_view name, std::string_view why) {
    ctx_.status = 1;
    reportEscaped(client::quoteName(dir.path) + ": skipped " + std::string(why) + " " +
                  client::quoteName(name));
  }

  void descend(const WalkDir& dir, const std::vector<listEntry>& entries) {
    for (const listEntry& e : entries) {
      if (e.Type != "directory") continue;
      if (dir.depth + 1 >= limit_ && limit_ == kMaxWalkDepth) {
        if (!reportedDepth_.insert(dir.root).second) continue;
        ctx_.status = 1;
        reportEscaped(client::quoteName(rootPaths_[dir.root]) + ": deeper than " +
                      std::to_string(kMaxWalkDepth) + " levels; the rest is not shown");
        continue;
      }
      next_.push_back({joinPath(dir.path, e.Name), dir.depth + 1, nextId_++, dir.id, e, dir.root});
    }
  }

  Context& ctx_;
  size_t limit_;
  const WalkCallbacks& callbacks_;
  size_t nextId_ = 0;
  std::unordered_set<std::string> visited_;
  std::vector<WalkDir> next_;
  std::vector<std::string> rootPaths_;
  std::unordered_set<size_t> reportedDepth_;  // roots whose depth limit was reported
};

}  // namespace

bool walkTree(Context& ctx, std::vector<WalkDir> roots, const WalkOptions& options,
              const WalkCallbacks& callbacks) {
  return Walk(ctx, options, callbacks).run(std::move(roots));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

bool isValidEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace peekfs::cli
