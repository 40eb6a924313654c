// find: the paths under each operand that pass every test. Directories are
// listed level by level (see walk.h), so the output is breadth first: an
// operand, its entries in byte order, then the entries of its subdirectories.
#include <fnmatch.h>
#include <time.h>

#include <charconv>
#include <optional>

#include "client/cli/commands.h"
#include "client/cli/json_lines.h"
#include "client/cli/walk.h"

namespace peekfs::cli {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;

enum class Compare : uint8_t { kLess, kEqual, kMore };

// "+N", "-N" or "N" as find writes them.
struct Bound {
  Compare compare = Compare::kEqual;
  int64_t n = 0;
  bool matches(int64_t value) const {
    switch (compare) {
      case Compare::kLess:
        return value < n;
      case Compare::kMore:
        return value > n;
      case Compare::kEqual:
        break;
    }
    return value == n;
  }
};

struct Query {
  std::vector<std::string> names;   // -name
  std::vector<std::string> inames;  // -iname
  std::vector<std::string> types;   // -type, as the helper names them
  std::optional<Bound> size;        // -size, counted in `sizeUnit`
  int64_t sizeUnit = 512;
  std::optional<Bound> mtimeDays;      // -mtime
  std::optional<int64_t> newerThanNs;  // -newer-than
  size_t maxDepth = kMaxWalkDepth;     // -maxdepth
  bool print0 = false;
  bool json = false;
};

std::optional<int64_t> parseInteger(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<Bound> parseBound(std::string_view s) {
  Bound b;
  if (s.starts_with('+')) b.compare = Compare::kMore;
  if (s.starts_with('-')) b.compare = Compare::kLess;
  if (b.compare != Compare::kEqual) s.remove_prefix(1);
  std::optional<int64_t> n = parseInteger(s);
  if (!n) return std::nullopt;
  b.n = *n;
  return b;
}

Status parseSize(const std::string& text, Query& q) {
  std::string_view s = text;
  const std::pair<char, int64_t> units[] = {
      {'c', 1}, {'w', 2}, {'b', 512}, {'k', 1024}, {'M', 1024 * 1024}, {'G', 1024 * 1024 * 1024}};
  for (auto [letter, unit] : units) {
    if (!s.empty() && s.back() == letter) {
      q.sizeUnit = unit;
      s.remove_suffix(1);
    }
  }
  q.size = parseBound(s);
  if (!q.size)
    return Status::Invalid("-size wants [+-]N with a unit of c, k, M or G, not '" + text + "'");
  return Status::Ok();
}

Status parseType(const std::string& text, Query& q) {
  std::string_view s = text;
  while (true) {
    std::string_view letter = s.substr(0, s.find(','));
    if (letter == "f") {
      q.types.push_back("file");
    } else if (letter == "d") {
      q.types.push_back("directory");
    } else if (letter == "l") {
      q.types.push_back("symlink");
    } else if (letter == "o") {
      q.types.push_back("other");
    } else {
      return Status::Invalid("-type wants f, d, l or o (devices, pipes, sockets), not '" + text +
                             "'");
    }
    if (letter.size() == s.size()) return Status::Ok();
    s.remove_prefix(letter.size() + 1);
  }
}

// "@SECONDS", "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (or with 'T'), local time.
std::optional<int64_t> parseTime(const std::string& text) {
  if (text.starts_with('@')) {
    std::optional<int64_t> s = parseInteger(std::string_view(text).substr(1));
    if (!s || *s > INT64_MAX / kNsPerSecond) return std::nullopt;
    return *s * kNsPerSecond;
  }
  const char* formats[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
                           "%Y-%m-%dT%H:%M", "%Y-%m-%d"};
  for (const char* f : formats) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), f, &tm);
    if (end == nullptr || *end != '\0') continue;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return static_cast<int64_t>(t) * kNsPerSecond;
  }
  return std::nullopt;
}

Result<Query> parseQuery(const Options& options) {
  const Flags& flags = options.flags;
  Query q;
  q.names = flags.values("name");
  q.inames = flags.values("iname");
  for (const std::string& t : flags.values("type")) {
    if (Status s = parseType(t, q); !s.ok()) return s;
  }
  if (const std::string* v = flags.value("size")) {
    if (Status s = parseSize(*v, q); !s.ok()) return s;
  }
  if (const std::string* v = flags.value("mtime")) {
    q.mtimeDays = parseBound(*v);
    if (!q.mtimeDays) return Status::Invalid("-mtime wants [+-]DAYS, not '" + *v + "'");
  }
  if (const std::string* v = flags.value("newer-than")) {
    q.newerThanNs = parseTime(*v);
    if (!q.newerThanNs) {
      return Status::Invalid("-newer-than wants YYYY-MM-DD[ HH:MM[:SS]] or @SECONDS, not '" + *v +
                             "'");
    }
  }
  if (const std::string* v = flags.value("maxdepth")) {
    std::optional<int64_t> n = parseInteger(*v);
    if (!n) return Status::Invalid("-maxdepth wants a number of levels, not '" + *v + "'");
    q.maxDepth = static_cast<size_t>(std::min<int64_t>(*n, kMaxWalkDepth));
  }
  q.print0 = flags.has("print0");
  q.json = flags.has("json");
  return q;
}

int64_t nowNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// Whole units, rounded up, as find counts sizes.
int64_t unitsOf(int64_t size, int64_t unit) {
  return size <= 0 ? 0 : (size - 1) / unit + 1;
}

// Days of age, the fraction dropped, as find counts them.
int64_t ageInDays(int64_t nowNs, int64_t mtimeNs) {
  int64_t age = nowNs - mtimeNs;
  int64_t days = age / kNsPerDay;
  if (age < 0 && age % kNsPerDay != 0) --days;
  return days;
}

class Finder {
 public:
  Finder(Context& ctx, Query query) : ctx_(ctx), q_(std::move(query)), now_(nowNs()) {}

  int run() {
    std::vector<std::string> operands = ctx_.options.args;
    if (operands.empty()) operands.push_back("/");
    std::vector<client::Outcome<statReply>> stats = ctx_.client.statEach(operands);
    std::vector<WalkDir> roots;
    for (size_t i = 0; i < operands.size(); ++i) {
      if (!stats[i].ok()) {
        if (failed(operands[i], stats[i].error())) return ctx_.status;
        continue;
      }
      const statReply& st = *stats[i];
      listEntry meta{st.Mode, st.MtimeNs, baseName(operands[i]), st.Size, st.Type};
      consider(operands[i], meta);
      if (st.Type == "directory") roots.push_back({operands[i], 0, roots.size(), kNoParent, meta});
    }
    WalkCallbacks callbacks;
    callbacks.listed = [this](const WalkDir& dir, const std::vector<listEntry>& entries) {
      for (const listEntry& e : entries) consider(joinPath(dir.path, e.Name), e);
    };
    callbacks.failed = [this](const WalkDir& dir, const client::Error& error) {
      if (q_.json) writeJsonError(ctx_.out, dir.path, error);
    };
    (void)walkTree(ctx_, std::move(roots), {.listBelowDepth = q_.maxDepth}, callbacks);
    return ctx_.status;
  }

 private:
  bool failed(const std::string& path, const client::Error& error) {
    if (q_.json) writeJsonError(ctx_.out, path, error);
    return ctx_.fail(path, error);
  }

  void consider(const std::string& path, const listEntry& e) {
    if (!matches(e)) return;
    if (q_.json) return writeJsonEntry(ctx_.out, path, e.Name, e);
    ctx_.out.name(path);
    ctx_.out.text(q_.print0 ? std::string_view("\0", 1) : "\n");
  }

  bool matches(const listEntry& e) const {
    for (const std::string& g : q_.names) {
      if (fnmatch(g.c_str(), e.Name.c_str(), 0) != 0) return false;
    }
    for (const std::string& g : q_.inames) {
      if (fnmatch(g.c_str(), e.Name.c_str(), FNM_CASEFOLD) != 0) return false;
    }
    if (!q_.types.empty() &&
        std::find(q_.types.begin(), q_.types.end(), e.Type) == q_.types.end()) {
      return false;
    }
    if (q_.size && !q_.size->matches(unitsOf(e.Size, q_.sizeUnit))) return false;
    if (q_.mtimeDays && !q_.mtimeDays->matches(ageInDays(now_, e.MtimeNs))) return false;
    if (q_.newerThanNs && e.MtimeNs <= *q_.newerThanNs) return false;
    return true;
  }

  Context& ctx_;
  Query q_;
  int64_t now_;
};

}  // namespace

Status checkFind(const Options& options) {
  if (Status s = checkAbsolutePaths(options); !s.ok()) return s;
  Result<Query> q = parseQuery(options);
  return q.ok() ? Status::Ok() : std::move(q).status();
}

int runFind(Context& ctx) {
  Result<Query> q = parseQuery(ctx.options);
  if (!q.ok()) return 2;  // checkFind refused it before the helper started
  return Finder(ctx, std::move(*q)).run();
}

}  // namespace peekfs::cli
