// A hostile stand-in for peekfs-helper: answers HELLO like the real one, then
// misbehaves in the way its one argument names. The tests start it through
// the client library or `peekfs --via`.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/messages.h"

namespace peekfs {
namespace {

using namespace std::string_literals;

constexpr uint32_t kDirectoryMode = 0x80000000 | 0755;

void reply(uint64_t id, uint8_t op, std::string_view body) {
  if (!writeFrame(1, id, op, {reinterpret_cast<const uint8_t*>(body.data()), body.size()}).ok()) {
    _exit(1);
  }
}

template <class R>
void replyWith(uint64_t id, uint8_t op, const R& record) {
  reply(id, op, json::encode(record));
}

void replyData(uint64_t id, std::string_view data, bool end) {
  std::string body(8, '\0');
  auto n = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) body[static_cast<size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
  body[4] = end ? 1 : 0;
  body.append(data);
  reply(id, opcode::kReadData, body);
}

[[noreturn]] void idleForever() {
  for (;;) pause();
}

// Names that try to reach the terminal, and one the protocol could not carry.
listResult hostileListing(const std::string& path) {
  listResult r;
  r.Path = path;
  for (std::string name : {"\x1b]0;pwned\x07"s, "a\rfake"s, "nul\0x"s,
                           "c1\xc2\x9b"s
                           "2J"s,
                           "line\nforged"s, "caf\xff"s}) {
    r.Entries.push_back({0644, 0, name, 1, "file"});
  }
  return r;
}

// Every directory holds another one named "sub", and bad names besides.
listResult endlessListing(const std::string& path) {
  listResult r;
  r.Path = path;
  for (std::string name : {"sub"s, "."s, ".."s, "a/b"s, ""s, "x\0y"s}) {
    r.Entries.push_back({kDirectoryMode, 0, name, 4096, "directory"});
  }
  return r;
}

// "wide": an endless tree, 64 directories and a small file in each directory.
listResult wideListing(const std::string& path) {
  listResult r;
  r.Path = path;
  for (int i = 0; i < 64; ++i) {
    char name[8];
    snprintf(name, sizeof name, "d%02d", i);
    r.Entries.push_back({kDirectoryMode, 0, name, 4096, "directory"});
  }
  r.Entries.push_back({0644, 0, "f", 5, "file"});
  return r;
}

// "swap": /r holds a/, a holds b/ and the file "first", b holds "second".
// The LIST of a path ending in "/b" is answered only once the file named by
// PEEKFS_FAKE_GO exists (or after a minute), so that a test can change the
// destination in between.
listResult swapListing(const std::string& path) {
  listResult r;
  r.Path = path;
  if (path.ends_with("/b")) {
    const char* go = getenv("PEEKFS_FAKE_GO");
    for (int i = 0; go != nullptr && i < 6000 && access(go, F_OK) != 0; ++i) usleep(10000);
    r.Entries.push_back({0644, 0, "second", 5, "file"});
  } else if (path.ends_with("/a")) {
    r.Entries.push_back({kDirectoryMode, 0, "b", 4096, "directory"});
    r.Entries.push_back({0644, 0, "first", 5, "file"});
  } else {
    r.Entries.push_back({kDirectoryMode, 0, "a", 4096, "directory"});
  }
  return r;
}

// "links": /r holds the file "f" and the link "l", which points at a file
// (a following STAT of "l/." fails with ENOTDIR). Like every mode here it
// negotiates nothing, so the link's target cannot be read.
listResult linksListing(const std::string& path) {
  listResult r;
  r.Path = path;
  r.Entries.push_back({0644, 0, "f", 5, "file"});
  r.Entries.push_back({0x08000000u | 0777, 0, "l", 1, "symlink"});
  return r;
}

// "old": a helper from before extensions, honest but without ids or link
// targets. Every directory holds the directory "dir", the file "f" and the
// link "l".
listEntry oldEntry(std::string_view name) {
  if (name == "f") return {0644, 0, "f", 5, "file"};
  if (name == "l") return {0x08000000 | 0777, 0, "l", 1, "symlink"};
  return {kDirectoryMode, 0, std::string(name), 4096, "directory"};
}

listResult oldListing(const std::string& path) {
  return {{oldEntry("dir"), oldEntry("f"), oldEntry("l")}, path};
}

// "empty-pages" and "sparse-pages" accept "list_pages" and answer LIST_PAGE
// with pages that hold nothing yet name a next page: for ever, or five times
// before a page that holds the file "f" and ends the listing.
bool pagedMode(const std::string& mode) {
  return mode == "empty-pages" || mode == "sparse-pages";
}

listPageReply pageFor(const std::string& mode, const listPageRequest& req) {
  listPageReply page{{}, "", req.Path};
  int at = req.Cookie.empty() ? 0 : atoi(req.Cookie.c_str());
  if (mode == "sparse-pages" && at == 5) {
    page.Entries.push_back({0644, 0, "f", 5, "file"});
  } else {
    page.Next = std::to_string(at + 1);
  }
  return page;
}

// Modes whose files are five bytes long, as their listings say.
bool smallFiles(const std::string& mode) {
  return mode == "wide" || mode == "swap" || mode == "links" || mode == "old";
}

listResult listingFor(const std::string& mode, const std::string& path) {
  if (mode == "tree") return endlessListing(path);
  if (mode == "wide") return wideListing(path);
  if (mode == "swap") return swapListing(path);
  if (mode == "links") return linksListing(path);
  if (mode == "old") return oldListing(path);
  return hostileListing(path);
}

struct Behaviour {
  std::string mode;
  std::optional<uint64_t> held;
  bool answeredLate = false;  // "late": a request answered only after the next one

  void onRequest(const Frame& f) {
    if (mode == "unknown-id")
      return replyWith(f.RequestID + 1000, opcode::kError, errorReply{"EIO", "unasked"});
    if (mode == "late" && !answeredLate) {
      if (!held) {
        held = f.RequestID;
        return;
      }
      replyWith(*held, opcode::kStatReply, statReply{0644, 0, 1, "late"});
      answeredLate = true;
    }
    switch (f.Opcode) {
      case opcode::kStat:
        // /d is a directory, so that ls lists it.
        if (statRequest req; json::decode(f.Payload.view(), req).ok() && req.Path == "/d") {
          return replyWith(f.RequestID, opcode::kStatReply,
                           statReply{0x80000000u | 0755, 0, 4096, "directory"});
        }
        if (statRequest req; mode == "links" && json::decode(f.Payload.view(), req).ok() &&
                             req.Path.ends_with("/.")) {
          return replyWith(f.RequestID, opcode::kError,
                           errorReply{"ENOTDIR", "stat " + req.Path + ": not a directory"});
        }
        if (statRequest req; mode == "old" && json::decode(f.Payload.view(), req).ok()) {
          listEntry e = oldEntry(req.Path.substr(req.Path.rfind('/') + 1));
          return replyWith(f.RequestID, opcode::kStatReply, statReply{e.Mode, 0, e.Size, e.Type});
        }
        if (mode == "tree" || smallFiles(mode)) {
          return replyWith(f.RequestID, opcode::kStatReply,
                           statReply{kDirectoryMode, 0, 4096, "directory"});
        }
        return replyWith(f.RequestID, opcode::kStatReply,
                         statReply{0644, 0, 1, mode == "names" ? "file\x1b[2J" : "file"});
      case opcode::kList: {
        listRequest req;
        (void)json::decode(f.Payload.view(), req);
        listReply out;
        for (const std::string& p : req.Paths) {
          out.Results.push_back(listingFor(mode, p));
        }
        return replyWith(f.RequestID, opcode::kListReply, out);
      }
      case opcode::kListPage: {
        listPageRequest req;
        if (!pagedMode(mode) || !json::decode(f.Payload.view(), req).ok()) break;
        return replyWith(f.RequestID, opcode::kListPageReply, pageFor(mode, req));
      }
      case opcode::kOpen:
        if (mode == "names") {
          return replyWith(f.RequestID, opcode::kError,
                           errorReply{"E\x1b[2J", "open: \x1b]0;pwned\x07 denied\nforged"});
        }
        return replyWith(f.RequestID, opcode::kOpenReply,
                         openReply{1, 0644, 0, mode == "old" ? 5 : 10});
      case opcode::kRead: {
        readRequest req;
        (void)json::decode(f.Payload.view(), req);
        if (smallFiles(mode)) return replyData(f.RequestID, req.Offset == 0 ? "data\n" : "", true);
        // "overlong": more data than asked for.
        size_t extra = mode == "overlong" ? 7 : 0;
        return replyData(f.RequestID, std::string(req.Length + extra, 'x'), false);
      }
      case opcode::kClose:
        return replyWith(f.RequestID, opcode::kCloseReply, closeReply{1});
      case opcode::kPing:
        return reply(f.RequestID, opcode::kPong, "");
      default:
        break;
    }
    replyWith(f.RequestID, opcode::kError, errorReply{"EIO", "not here"});
  }
};

int run(std::string mode) {
  InputStream stream(0);
  BufferedInput in(stream);
  Result<Frame> hello = readFrame(in);
  if (!hello.ok()) return 1;
  helloReply accepted{16777224, 64, 1};
  if (pagedMode(mode)) accepted.Extensions = std::vector<std::string>{"list_pages"};
  replyWith(hello->RequestID, opcode::kHelloReply, accepted);
  if (mode == "close-input") {
    close(0);
    idleForever();
  }
  if (mode == "stop-reading" || mode == "silent") idleForever();
  Behaviour b{mode, std::nullopt, false};
  for (;;) {
    Result<Frame> f = readFrame(in);
    if (!f.ok()) return 0;
    b.onRequest(*f);
  }
}

}  // namespace
}  // namespace peekfs

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return peekfs::run(argv[1]);
}
