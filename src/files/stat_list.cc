// STAT, LIST and LIST_NAMES.
#include <errno.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "files/directory.h"
#include "files/metadata.h"
#include "files/operations.h"
#include "files/request.h"
#include "files/statuses_ahead.h"
#include "files/syscalls.h"

namespace peekfs {
namespace {

std::optional<ErrorReply> checkListPaths(const std::vector<std::string>& paths) {
  if (paths.size() > maxListPaths) return fixedError(fixed::kTooManyPaths);
  for (const std::string& path : paths) {
    if (auto error = checkPath(path)) return error;
  }
  return std::nullopt;
}

// What each entry of a listing says: its whole description (LIST), or only
// its name and kind (LIST_NAMES), which takes no status call.
enum class Detail : uint8_t { kFull, kNames };

// The smallest encoding of an entry, without its name: a bound that lets
// reading stop early, before anything is described.
size_t entryFloor(Detail detail = Detail::kFull) {
  static const size_t full = json::encode(listEntry{0, 0, "", 0, "file"}).size() + 1;
  static const size_t names = json::encode(nameEntry{"", "file"}).size() + 1;
  return detail == Detail::kFull ? full : names;
}

// What the ids add to an entry ("stat_ids"): their names, and numbers of
// typical length (a device, an inode of 8 digits, small ids and link count).
size_t idBytes() {
  static const size_t bytes = [] {
    listEntry entry{0, 0, "", 0, "file"};
    entry.Dev = 0;
    entry.Gid = 0;
    entry.Ino = 0;
    entry.Nlink = 0;
    entry.Uid = 0;
    constexpr size_t kTypicalDigits = 4 + 7 + 3 + 3;  // dev, ino, gid and uid beyond one digit
    return json::encode(entry).size() + 1 - entryFloor() + kTypicalDigits;
  }();
  return bytes;
}

constexpr size_t kLargestEntry = kLargestEntryBytes;

// What the entries of `listing` usually encode to: each name unescaped, a
// mode, size and type of typical length, and a time of 19 digits. Growing
// the body once to this, rather than doubling it step by step, saves copies
// and the page faults of touching each larger buffer.
size_t expectedBytes(const DirectoryListing& listing, Described with, Detail detail) {
  constexpr size_t kTypicalNumbers = 10 + 19 + 8 + 5;  // mode, mtime_ns, size, a longer type
  constexpr size_t kLongerType = 5;
  constexpr size_t kChangeTime = sizeof(R"("ctime_ns":1700000000000000000,)") - 1;
  size_t perEntry = detail == Detail::kNames
                        ? entryFloor(detail) + kLongerType
                        : entryFloor() + kTypicalNumbers + (with.ids ? idBytes() : 0) +
                              (with.changeTime ? kChangeTime : 0);
  return listing.size() * perEntry + listing.nameBytes();
}

// What a LIST holds while it runs, all of it within the request's share of
// the session's memory budget: what the share held when the handler started
// (the request), the reply body, and the listing of the directory being
// read. The share grows before either grows, and never shrinks.
//
// A share that had to wait for more would hold its memory uncounted while
// it waits (growTo gives its bytes back so that waiting tasks cannot hold
// each other up), and many LISTs waiting at once would then hold far more
// than the budget. So a LIST never waits while it holds anything: when its
// share cannot grow at once it is `blocked`, drops all it built, waits for
// a share twice what it asked for, and starts again.
class ListMemory {
 public:
  explicit ListMemory(ByteBudget::Share& share) : share_(share), base_(share.bytes()) {}
  [[nodiscard]] bool holdBody(size_t capacity) {
    body_ = capacity;
    return cover();
  }
  [[nodiscard]] bool holdListing(size_t bytes) {
    listing_ = bytes;
    return cover();
  }
  // For statuses taken ahead, which a LIST can do without: false, and
  // nothing held or blocked, when the share cannot grow at once.
  [[nodiscard]] bool tryHoldAhead(size_t bytes) {
    if (blocked_ || !share_.tryGrowTo(base_ + body_ + listing_ + bytes)) return false;
    ahead_ = bytes;
    return true;
  }
  void releaseAhead() { ahead_ = 0; }
  bool blocked() const { return blocked_; }
  // REQUIRES: blocked(), and the body, listing and statuses ahead are freed.
  void waitForMore() {
    share_.growTo(base_ + 2 * (body_ + listing_));
    body_ = 0;
    listing_ = 0;
    ahead_ = 0;
    blocked_ = false;
  }

 private:
  bool cover() {
    if (!blocked_ && !share_.tryGrowTo(base_ + body_ + listing_ + ahead_)) blocked_ = true;
    return !blocked_;
  }

  ByteBudget::Share& share_;
  const size_t base_;
  size_t body_ = 0;
  size_t listing_ = 0;
  size_t ahead_ = 0;
  bool blocked_ = false;
};

// What stops a LIST that is blocked; never sent.
Status blockedStatus() {
  return Status::Limit("waiting for memory");
}

// Makes room in `out` for `more` bytes, growing the memory share before the
// string grows, so the body never holds more than its share.
[[nodiscard]] bool reserveFor(std::string& out, ListMemory& memory, size_t more = kLargestEntry) {
  if (out.size() + more <= out.capacity()) return true;
  // The body is refused once past the frame limit, so it never needs more.
  size_t capacity =
      std::min(std::max(out.capacity() * 2, size_t{64} << 10), maxFramePayload + 2 * kLargestEntry);
  capacity = std::max(capacity, out.size() + more);
  // The old buffer lives until its bytes are copied into the new one.
  if (!memory.holdBody(capacity + out.capacity())) return false;
  // Into a fresh string: growing `out` in place may allocate up to twice its
  // old capacity rather than the capacity asked for (libstdc++ does), which
  // near the frame limit would be 16 MiB more than the share covers.
  std::string grown;
  grown.reserve(capacity);
  grown.append(out);
  out = std::move(grown);
  return memory.holdBody(out.capacity());
}

// Appends the result object {"entries":[...],"path":...} for `directory` to
// the reply body `out`, entry by entry, and stops with the outgoing limit
// error as soon as the body passes the frame limit. Entries whose status
// cannot be taken (vanished, or a directory that may be read but not
// searched) are left out.
// The first entry of `listing` that can be described: LIST leaves out those
// before it. None when the directory may be read but not searched (then no
// entry can be).
size_t firstDescribable(const DirectoryListing& listing) {
  struct stat st {};
  for (size_t i = 0; i < listing.size(); ++i) {
    int err = listing.status(i, st);
    if (err == 0) return i;
    if (err == EACCES || err == EPERM) break;
  }
  return listing.size();
}

// The entries of a LIST_NAMES result: the names LIST would give, each with
// the kind its directory record gives. One status call (the first entry's)
// tells whether the directory can be searched; the rest need none.
Status appendNames(std::string& out, const DirectoryListing& listing, ListMemory& memory,
                   const RequestContext& context) {
  nameEntry entry;  // reused, so that its name keeps its buffer
  for (size_t i = firstDescribable(listing); i < listing.size(); ++i) {
    if (!reserveFor(out, memory)) return blockedStatus();
    if (out.back() != '[') out.push_back(',');
    entry.Name.assign(listing.name(i));
    entry.Type.assign(listing.kind(i));
    json::encodeTo(out, entry, context.strings());
    if (out.size() > maxFramePayload) return Status::Limit(std::string(outgoingLimitMessage));
  }
  return Status::Ok();
}

// Statuses of the second half of a large `listing` taken on a second thread,
// if their memory can be had at once and a thread too; else none.
std::unique_ptr<StatusesAhead> statusesAhead(const DirectoryListing& listing, ListMemory& memory) {
  size_t from = listing.size() / 2;
  if (listing.size() < kStatusesAheadFrom ||
      !memory.tryHoldAhead(StatusesAhead::bytesFor(from, listing.size()))) {
    return nullptr;
  }
  std::unique_ptr<StatusesAhead> ahead;
  try {
    ahead = std::make_unique<StatusesAhead>(listing, from);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the share held their memory, but the heap had none
  }
  if (!ahead->started()) return nullptr;
  return ahead;
}

// The entries of a LIST result, each described by its status.
Status appendEntries(std::string& out, const DirectoryListing& listing, ListMemory& memory,
                     const RequestContext& context) {
  bool first = true;
  struct stat st {};
  listEntry entry;  // reused, so that its name keeps its buffer
  // Declared first, so that the statuses are freed before they stop counting.
  struct ReleaseAhead {
    ListMemory& memory;
    ~ReleaseAhead() { memory.releaseAhead(); }
  } release{memory};
  std::unique_ptr<StatusesAhead> ahead = statusesAhead(listing, memory);
  const size_t aheadFrom = ahead ? ahead->from() : listing.size();
  for (size_t i = 0; i < listing.size(); ++i) {
    int error = i >= aheadFrom ? ahead->status(i, st) : listing.status(i, st);
    if (error != 0) continue;
    if (!reserveFor(out, memory)) return blockedStatus();
    if (!first) out.push_back(',');
    first = false;
    fillEntry(entry, listing.name(i), st, context.described());
    json::encodeTo(out, entry, context.strings());
    if (out.size() > maxFramePayload) return Status::Limit(std::string(outgoingLimitMessage));
  }
  return Status::Ok();
}

Status appendResult(std::string& out, const std::string& directory, const DirectoryListing& listing,
                    ListMemory& memory, const RequestContext& context, Detail detail) {
  out.append(R"({"entries":[)");
  Status entries = detail == Detail::kNames ? appendNames(out, listing, memory, context)
                                            : appendEntries(out, listing, memory, context);
  if (!entries.ok()) return entries;
  if (!reserveFor(out, memory, directory.size() * 6 + 16)) return blockedStatus();
  out.append(R"(],"path":)");
  json::encodeStringTo(out, directory, context.strings());
  out.push_back('}');
  return Status::Ok();
}

// Encodes the body of the LIST_REPLY for `paths` into `out`, directory by
// directory, so that a reply too large to send is refused as soon as it
// passes the limit and no second copy of it is built. It reads as the
// encoding of a listReply.
Status buildList(const std::vector<std::string>& paths, std::string& out, ListMemory& memory,
                 const RequestContext& context, Detail detail) {
  const HoldBytes holdListing = [&memory](size_t bytes) { return memory.holdListing(bytes); };
  if (!reserveFor(out, memory, 64)) return blockedStatus();
  out.append(R"({"results":[)");
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    size_t room = maxFramePayload - std::min(out.size(), maxFramePayload);
    if (!memory.holdListing(0)) return blockedStatus();  // the last listing is gone
    auto listing = readDirectory(path, room, entryFloor(detail), holdListing);
    if (!listing.ok()) return listing.status();
    // Never past what a body may hold, which reserveFor allows at most.
    size_t limit = maxFramePayload + 2 * kLargestEntry - std::min(out.size(), maxFramePayload);
    size_t expected = expectedBytes(*listing, context.described(), detail);
    if (!reserveFor(out, memory, std::min(64 + expected, limit))) {
      return blockedStatus();
    }
    if (i != 0) out.push_back(',');
    if (Status status = appendResult(out, path, *listing, memory, context, detail); !status.ok()) {
      return status;
    }
  }
  if (!reserveFor(out, memory, 2)) return blockedStatus();
  out.append("]}");
  if (out.size() > maxFramePayload) return Status::Limit(std::string(outgoingLimitMessage));
  return Status::Ok();
}

// LIST and LIST_NAMES: the reply, built within the request's memory share.
Reply listReplyOf(const listRequest& request, RequestContext& context, Detail detail,
                  uint8_t replyOpcode) {
  if (auto error = checkListPaths(request.Paths)) return *std::move(error);

  ListMemory memory(context.memory);
  for (;;) {
    {
      std::string out;
      Status status = buildList(request.Paths, out, memory, context, detail);
      if (!memory.blocked()) {
        if (!status.ok()) return errorReplyOf(status);
        return ControlReply{replyOpcode, std::move(out)};
      }
    }
    // Only once the body is freed: assigning an empty string to it would
    // keep its buffer (libstdc++ reuses it), held uncounted while waiting.
    memory.waitForMore();
  }
}

}  // namespace

Reply handleStat(const statRequest& request, RequestContext& context) {
  if (auto error = checkPath(request.Path)) return *std::move(error);

  auto st = statPath(request.Path);
  if (!st.ok()) return systemError("lstat", request.Path, st.status().sysErrno());
  return controlReply(opcode::kStatReply, statRecord(*st, context.described()));
}

Reply handleList(const listRequest& request, RequestContext& context) {
  return listReplyOf(request, context, Detail::kFull, opcode::kListReply);
}

Reply handleListNames(const listRequest& request, RequestContext& context) {
  return listReplyOf(request, context, Detail::kNames, opcode::kListNamesReply);
}

}  // namespace peekfs
