// head and tail, as coreutils spells them, each reading only about what it
// shows: the end of a file is found by reading backwards from its size in
// blocks, a range of bytes is read as that range, and the first lines are
// read in growing pieces until enough newlines have passed. tail -f follows
// the path by polling its size, and says when the file was truncated,
// replaced, or went away.
#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <deque>

#include "client/cli/byte_count.h"
#include "client/cli/commands.h"
#include "client/lib/escape.h"

namespace peekfs::cli {
namespace {

constexpr uint32_t kFirstPiece = 64 * 1024;              // the first READ of a scan
constexpr uint32_t kLargestPiece = 1 << 20;              // pieces grow to this
constexpr uint64_t kMaxKeptBytes = uint64_t{256} << 20;  // tail of a file without a size

struct Part {
  bool lines = true;  // -n (default) or -c
  SignedCount count{0, 10};
};

Result<Part> parsePart(const Options& options, std::string_view command) {
  Part p;
  std::string_view which = options.flags.lastOf({"lines", "bytes"});
  if (which.empty()) return p;
  p.lines = which == "lines";
  const std::string& text = *options.flags.value(which);
  std::optional<SignedCount> c = parseSignedCount(text, true);
  if (!c || (command == "head" && c->sign == '+')) {
    return Status::Invalid("invalid number of " + std::string(p.lines ? "lines" : "bytes") + ": '" +
                           text + "'");
  }
  p.count = *c;
  return p;
}

Result<double> parseInterval(const Options& options) {
  const std::string* v = options.flags.value("sleep-interval");
  if (v == nullptr) return 1.0;
  char* end = nullptr;
  double s = std::strtod(v->c_str(), &end);
  if (v->empty() || *end != '\0' || !std::isfinite(s) || s < 0 || s > 1e6) {
    return Status::Invalid("invalid number of seconds: '" + *v + "'");
  }
  return s;
}

void sleepFor(double seconds) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// One open file of the command.
class Reader {
 public:
  Reader(Context& ctx, std::string path) : ctx_(ctx), path_(std::move(path)) {}
  ~Reader() { close(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // False when reported (and the command goes on unless `stop`).
  bool open(bool& stop) {
    client::Outcome<openReply> o = ctx_.client.open(path_);
    if (!o.ok()) {
      stop = ctx_.fail(path_, o.error());
      return false;
    }
    handle_ = o->Handle;
    size_ = o->Size;
    return true;
  }

  void close() {
    if (!handle_) return;
    (void)ctx_.client.close(*handle_);
    handle_.reset();
  }

  int64_t size() const { return size_; }

  // Writes [offset, offset + length) (or to the end) to the output; the
  // bytes written, or nothing after a failure (reported).
  std::optional<uint64_t> copy(uint64_t offset, std::optional<uint64_t> length, bool& stop) {
    if (length && *length == 0) return 0;
    if (Status s = ctx_.out.flush(); !s.ok()) {
      stop = true;
      return std::nullopt;
    }
    client::PipelineOptions o;
    o.offset = offset;
    o.length = length;
    client::Outcome<uint64_t> n = ctx_.client.readAllTo(*handle_, ctx_.out.fd(), o);
    if (!n.ok()) return failed(n.error(), stop);
    return *n;
  }

  // Reads `length` bytes at `offset` into `into` (fewer at the end); false
  // after a failure (reported).
  bool read(uint64_t offset, uint32_t length, std::string& into, bool& eof, bool& stop) {
    into.clear();
    while (into.size() < length) {
      client::Outcome<client::Chunk> c = ctx_.client.read(
          *handle_, offset + into.size(), length - static_cast<uint32_t>(into.size()));
      if (!c.ok()) return failed(c.error(), stop).has_value();
      auto data = c->data();
      into.append(reinterpret_cast<const char*>(data.data()), data.size());
      eof = c->endOfFile;
      if (eof || data.empty()) break;
    }
    return true;
  }

 private:
  std::optional<uint64_t> failed(const client::Error& error, bool& stop) {
    if (error.kind() == client::Error::Kind::kLocal) ctx_.out.noteFailure(error.status());
    stop = ctx_.fail(path_, error);
    return std::nullopt;
  }

  Context& ctx_;
  std::string path_;
  std::optional<uint64_t> handle_;
  int64_t size_ = 0;
};

// Where the last `n` lines of the file start, found by reading backwards
// from its end. A last line without a newline counts as a line.
std::optional<uint64_t> startOfLastLines(Reader& r, uint64_t size, uint64_t n, bool& stop) {
  if (n == 0) return size;
  uint64_t end = size;
  uint64_t piece = kFirstPiece;
  bool skipLastNewline = true;
  std::string block;
  while (end > 0) {
    uint64_t start = end > piece ? end - piece : 0;
    bool eof = false;
    if (!r.read(start, static_cast<uint32_t>(end - start), block, eof, stop)) return std::nullopt;
    if (block.size() < end - start) return std::nullopt;  // it shrank: read as it is now
    for (size_t i = block.size(); i > 0; --i) {
      if (block[i - 1] != '\n') {
        skipLastNewline = false;
        continue;
      }
      if (skipLastNewline) {  // the newline that ends the last line
        skipLastNewline = false;
        continue;
      }
      if (--n == 0) return start + i;
    }
    end = start;
    piece = std::min<uint64_t>(piece * 2, kLargestPiece);
  }
  return 0;
}

// Reads forward from the start in growing pieces; `take` gets each piece
// and gives how much of it to write, or nothing to go on to the next one
// (having written all of it when `write` is set).
class ForwardScan {
 public:
  explicit ForwardScan(Reader& r) : r_(r) {}

  // The offset just after the `n`th newline, or the end of the file.
  std::optional<uint64_t> afterLines(uint64_t n, bool& stop, Output* echo) {
    uint64_t offset = 0;
    uint32_t piece = kFirstPiece;
    std::string block;
    while (n > 0) {
      bool eof = false;
      if (!r_.read(offset, piece, block, eof, stop)) return std::nullopt;
      size_t used = block.size();
      for (size_t i = 0; i < block.size(); ++i) {
        if (block[i] == '\n' && --n == 0) {
          used = i + 1;
          break;
        }
      }
      if (echo != nullptr) echo->text(std::string_view(block).substr(0, used));
      offset += used;
      if (eof || block.empty()) break;
      piece = std::min(piece * 2, kLargestPiece);
    }
    return offset;
  }

 private:
  Reader& r_;
};

// tail of a file that reports no size (a pseudo-file in /proc): read to the
// end, keeping only what will be shown.
bool tailWithoutSize(Reader& r, const Part& p, Output& out, bool& stop) {
  std::deque<std::string> kept;  // lines, or pieces of bytes
  uint64_t keptBytes = 0;
  std::string block;
  uint64_t offset = 0;
  std::string line;
  bool eof = false;
  while (!eof) {
    if (!r.read(offset, kLargestPiece, block, eof, stop)) return false;
    if (block.empty()) break;
    offset += block.size();
    if (p.lines) {
      for (char c : block) {
        line += c;
        if (c != '\n') continue;
        kept.push_back(std::move(line));
        line.clear();
        if (kept.size() > p.count.n) kept.pop_front();
      }
    } else {
      keptBytes += block.size();
      kept.push_back(block);
      while (!kept.empty() && keptBytes - kept.front().size() >= p.count.n) {
        keptBytes -= kept.front().size();
        kept.pop_front();
      }
    }
    if (line.size() > kMaxKeptBytes) line.erase(0, line.size() - kMaxKeptBytes);
  }
  if (!line.empty()) {
    kept.push_back(std::move(line));
    if (kept.size() > p.count.n) kept.pop_front();
  }
  std::string all;
  for (const std::string& s : kept) all += s;
  if (!p.lines && all.size() > p.count.n) all.erase(0, all.size() - p.count.n);
  out.text(all);
  return true;
}

// The part of one file that head shows.
void head(Reader& r, const Part& p, Context& ctx, bool& stop) {
  auto size = static_cast<uint64_t>(std::max<int64_t>(r.size(), 0));
  uint64_t n = p.count.n;
  if (!p.lines) {
    if (p.count.sign == '-') {
      if (size > n) (void)r.copy(0, size - n, stop);
      return;
    }
    (void)r.copy(0, n, stop);
    return;
  }
  if (p.count.sign == '-') {
    std::optional<uint64_t> start = startOfLastLines(r, size, n, stop);
    if (start) (void)r.copy(0, *start, stop);
    return;
  }
  (void)ForwardScan(r).afterLines(n, stop, &ctx.out);
}

// The part of one file that tail shows.
void tail(Reader& r, const Part& p, Context& ctx, bool& stop, uint64_t& shownTo) {
  auto size = static_cast<uint64_t>(std::max<int64_t>(r.size(), 0));
  uint64_t n = p.count.n;
  shownTo = size;
  if (p.count.sign == '+') {  // from line or byte n on
    uint64_t from = n > 0 ? n - 1 : 0;
    if (p.lines) {
      std::optional<uint64_t> start = ForwardScan(r).afterLines(from, stop, nullptr);
      if (!start) return;
      from = *start;
    }
    std::optional<uint64_t> shown = r.copy(from, std::nullopt, stop);
    if (shown) shownTo = from + *shown;
    return;
  }
  if (size == 0) {  // no size: perhaps a pseudo-file that has content all the same
    (void)tailWithoutSize(r, p, ctx.out, stop);
    return;
  }
  uint64_t from = size > n ? size - n : 0;
  if (p.lines) {
    std::optional<uint64_t> start = startOfLastLines(r, size, n, stop);
    if (!start) return;
    from = *start;
  }
  (void)r.copy(from, size - from, stop);
}

void heading(Context& ctx, const std::string& path, bool& first) {
  if (!first) ctx.out.text("\n");
  first = false;
  ctx.out.text("==> ");
  ctx.out.name(path);
  ctx.out.text(" <==\n");
}

bool headings(const Options& o) {
  if (o.flags.has("quiet")) return false;
  return o.flags.has("verbose") || o.args.size() > 1;
}

// tail -f: the state of one followed path.
struct Followed {
  std::string path;
  std::unique_ptr<Reader> reader;
  uint64_t position = 0;  // bytes shown so far
  bool gone = false;      // reported as inaccessible
};

class Follower {
 public:
  Follower(Context& ctx, double interval, bool showHeadings, std::string lastShown)
      : ctx_(ctx), interval_(interval), headings_(showHeadings), lastShown_(std::move(lastShown)) {}

  void add(Followed f) { files_.push_back(std::move(f)); }

  int run() {
    bool stop = false;
    while (!stop) {
      if (Status s = ctx_.out.flush(); !s.ok()) break;
      sleepFor(interval_);
      for (Followed& f : files_) {
        poll(f, stop);
        if (stop) break;
      }
    }
    return ctx_.status;
  }

 private:
  void note(const Followed& f, std::string_view what) {
    (void)ctx_.out.flush();
    reportEscaped(client::quoteName(f.path) + std::string(what));
  }

  // Opens the path anew and shows all of it.
  void reopen(Followed& f, bool& stop) {
    f.reader = std::make_unique<Reader>(ctx_, f.path);
    f.position = 0;
    bool stopOpen = false;
    if (!f.reader->open(stopOpen)) {
      f.reader.reset();
      stop = stopOpen;
      return;
    }
    show(f, static_cast<uint64_t>(std::max<int64_t>(f.reader->size(), 0)), stop);
  }

  void show(Followed& f, uint64_t upTo, bool& stop) {
    if (upTo <= f.position) return;
    if (headings_ && lastShown_ != f.path) {
      ctx_.out.text("\n==> ");
      ctx_.out.name(f.path);
      ctx_.out.text(" <==\n");
      lastShown_ = f.path;
    }
    std::optional<uint64_t> n = f.reader->copy(f.position, upTo - f.position, stop);
    if (n) f.position += *n;
  }

  void poll(Followed& f, bool& stop) {
    client::Outcome<statReply> st = ctx_.client.stat(f.path);
    if (!st.ok()) {
      if (st.error().isTransport()) {
        stop = ctx_.fail(f.path, st.error());
        return;
      }
      if (!f.gone) note(f, " has become inaccessible: " + client::escapeText(st.error().message()));
      f.gone = true;
      f.reader.reset();
      return;
    }
    if (f.gone || !f.reader) {
      f.gone = false;
      note(f, " has appeared; following new file");
      return reopen(f, stop);
    }
    auto size = static_cast<uint64_t>(std::max<int64_t>(st->Size, 0));
    if (size < f.position) {
      // Opened anew: the name may now be another, shorter file.
      note(f, ": file truncated");
      return reopen(f, stop);
    }
    if (size <= f.position) return;
    uint64_t before = f.position;
    show(f, size, stop);
    // The path is longer than what it held, but the open file did not grow:
    // another file took its name.
    if (!stop && f.position == before) {
      note(f, " has been replaced; following new file");
      reopen(f, stop);
    }
  }

  Context& ctx_;
  double interval_;
  bool headings_;
  std::string lastShown_;
  std::vector<Followed> files_;
};

}  // namespace

Status checkHead(const Options& options) {
  Result<Part> p = parsePart(options, "head");
  return p.ok() ? Status::Ok() : std::move(p).status();
}

Status checkTail(const Options& options) {
  Result<Part> p = parsePart(options, "tail");
  if (!p.ok()) return std::move(p).status();
  Result<double> i = parseInterval(options);
  return i.ok() ? Status::Ok() : std::move(i).status();
}

int runHead(Context& ctx) {
  Result<Part> p = parsePart(ctx.options, "head");
  if (!p.ok()) return 2;
  bool first = true;
  for (const std::string& path : ctx.options.args) {
    Reader r(ctx, path);
    bool stop = false;
    if (!r.open(stop)) {
      if (stop) break;
      continue;
    }
    if (headings(ctx.options)) heading(ctx, path, first);
    head(r, *p, ctx, stop);
    if (stop || ctx.out.failed()) break;
  }
  return ctx.status;
}

int runTail(Context& ctx) {
  Result<Part> p = parsePart(ctx.options, "tail");
  Result<double> interval = parseInterval(ctx.options);
  if (!p.ok() || !interval.ok()) return 2;
  bool follow = ctx.options.flags.has("follow");
  // As tail(1): nothing to show and nothing to follow, so nothing is opened.
  if (p->count.n == 0 && p->count.sign != '+' && !follow) return 0;
  bool first = true;
  std::string lastShown;
  std::vector<Followed> followed;
  for (const std::string& path : ctx.options.args) {
    auto r = std::make_unique<Reader>(ctx, path);
    bool stop = false;
    Followed f{path, nullptr, 0, false};
    if (r->open(stop)) {
      if (headings(ctx.options)) heading(ctx, path, first);
      lastShown = path;
      tail(*r, *p, ctx, stop, f.position);
      f.reader = std::move(r);
    } else {
      f.gone = true;
    }
    if (stop || ctx.out.failed()) return ctx.status;
    followed.push_back(std::move(f));
  }
  if (!follow) return ctx.status;
  Follower follower(ctx, *interval, headings(ctx.options), lastShown);
  for (Followed& f : followed) follower.add(std::move(f));
  return follower.run();
}

}  // namespace peekfs::cli
