// The requests that extensions add: READLINK and LIST_PAGE.
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "files/directory.h"
#include "files/metadata.h"
#include "files/operations.h"
#include "files/request.h"
#include "files/syscalls.h"

namespace peekfs {
namespace {

constexpr size_t kLargestEntry = kLargestEntryBytes;
// The directory's path in the reply, escaped at 6 bytes a byte at worst,
// and the members around the entries.
constexpr size_t kPageFrame = 64;

// The offset a cookie names: "" is the start; else the decimal number that
// an earlier page gave as `next`.
std::optional<int64_t> parseCookie(std::string_view cookie) {
  if (cookie.empty()) return 0;
  int64_t value = 0;
  auto [end, err] = std::from_chars(cookie.data(), cookie.data() + cookie.size(), value);
  if (err != std::errc() || end != cookie.data() + cookie.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

Reply handleReadlink(const readlinkRequest& request, RequestContext&) {
  if (auto error = checkPath(request.Path)) return *std::move(error);

  auto target = readLink(request.Path, maxLinkTarget);
  if (!target.ok()) return systemError("readlink", request.Path, target.status().sysErrno());
  return controlReply(opcode::kReadlinkReply, readlinkReply{std::move(*target)},
                      json::Strings::kExact);
}

Reply handleListPage(const listPageRequest& request, RequestContext& context) {
  if (auto error = checkPath(request.Path)) return *std::move(error);
  std::optional<int64_t> start = parseCookie(request.Cookie);
  if (!start) return fixedError(fixed::kBadCookie);

  // The body and the directory's records, within the session's budget; the
  // request holds nothing else yet, so waiting for them holds nobody up.
  const size_t pathBytes = request.Path.size() * 6;
  const size_t bodyBytes = maxListPageBytes + pathBytes + kPageFrame;
  context.memory.growTo(context.memory.bytes() + bodyBytes + kDirectoryRecordBytes);
  std::string out;
  out.reserve(bodyBytes);

  const json::Strings strings = context.strings();
  const Described with = context.described();
  // Written as it is read, in the members' order: entries, next, path.
  out.append(R"({"entries":[)");
  listEntry entry;  // reused, so that its name keeps its buffer
  bool first = true;
  auto add = [&](std::string_view name, const struct stat& st) {
    if (out.size() + kLargestEntry > maxListPageBytes) return false;
    if (!first) out.push_back(',');
    first = false;
    fillEntry(entry, name, st, with);
    json::encodeTo(out, entry, strings);
    return true;
  };
  auto page = readDirectoryPage(request.Path, *start, add);
  if (!page.ok()) return errorReplyOf(page.status());
  out.append(R"(],"next":")");
  if (!page->end) out.append(std::to_string(page->next));
  out.append(R"(","path":)");
  json::encodeStringTo(out, request.Path, strings);
  out.push_back('}');
  return ControlReply{opcode::kListPageReply, std::move(out)};
}

}  // namespace peekfs
