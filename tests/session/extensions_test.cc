// The negotiated extensions, end to end through the helper process: a
// session that asks for none is served as it always was; one that asks gets
// link targets, directories in pages, file ids and exact names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/lib/client.h"
#include "client/lib/connection.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/messages.h"
#include "protocol/mode.h"
#include "support/scratch_dir.h"

namespace peekfs {
namespace {

using client::Connection;
using testing::ScratchDir;

constexpr const char* kHelper = PEEKFS_HELPER_PATH;
// Both macros leave out the braces, so that a test can add members of its own before it closes the
// object.
#define HELLO_LIMITS R"("protocol_version":1,"max_in_flight":64,"max_frame_bytes":16777224)"
#define ROUTE R"("node":"n","environment":"e","target":"docker","container":"c")"

// Each call spawns a helper process of its own, so what one session negotiates can't show in
// another.
std::unique_ptr<Connection> start() {
  auto c = Connection::spawn({kHelper});
  EXPECT_TRUE(c.ok()) << c.status().message();
  return std::move(c).value();
}

Frame call(Connection& c, uint8_t op, std::string_view body) {
  // The id rises over all calls of the program, so two frames sent from here on one connection
  // don't share an id and await finds the right reply.
  static uint64_t id = 100;
  ++id;
  EXPECT_TRUE(c.send(id, op, body).ok());
  auto f = c.await(id);
  EXPECT_TRUE(f.ok()) << f.status().message();
  // A failed wait gives an empty frame, and the caller's own checks then fail with their context
  // instead of the program stopping here.
  return f.ok() ? std::move(f).value() : Frame{};
}

// The result includes the quotes, so callers paste it straight into a body.
std::string jsonString(std::string_view s, json::Strings strings = json::Strings::kReplaced) {
  std::string out;
  json::encodeStringTo(out, s, strings);
  return out;
}

// A STAT, LIST, READLINK and LIST_PAGE of `dir`, as a session sends them.
std::string pathBody(const std::string& path) {
  return std::string("{" ROUTE ",\"path\":") + jsonString(path) + "}";
}

// The opcodes that exist only once their extension is negotiated. The other extensions change
// replies to opcodes that are there anyway, so they have nothing to list here.
constexpr uint8_t kNewOpcodes[] = {opcode::kReadlink, opcode::kListPage, opcode::kListNames};

TEST(ExtensionsTest, ASessionThatAsksForNoneIsServedAsBefore) {
  ScratchDir dir;
  dir.writeFile("f", "x");
  dir.makeSymlink("l", "f");
  // A missing member and an explicit null mean the same: no extensions, and no "extensions" member
  // in the reply. An empty list is different, as the next test shows.
  for (std::string_view hello : {"{" HELLO_LIMITS "}", "{" HELLO_LIMITS R"(,"extensions":null})"}) {
    auto c = start();
    Frame reply = call(*c, opcode::kHello, hello);
    // Replies are compared as exact text, which also fixes the order of the members.
    EXPECT_EQ(reply.Payload.view(),
              R"({"max_frame_bytes":16777224,"max_in_flight":64,"protocol_version":1})");
    for (uint8_t op : kNewOpcodes) {
      Frame f = call(*c, op, pathBody(dir.at("l")));
      EXPECT_EQ(f.Opcode, opcode::kError);
      EXPECT_EQ(f.Payload.view(), R"({"errno":"EIO","message":"unsupported opcode"})");
    }
    struct stat st {};
    ASSERT_EQ(::lstat(dir.at("f").c_str(), &st), 0);
    Frame stat = call(*c, opcode::kStat, pathBody(dir.at("f")));
    // The mode is written in decimal: 0644 is 420. The time is a constant, so this relies on the
    // scratch file carrying that fixed modification time.
    EXPECT_EQ(stat.Payload.view(), R"({"mode":420,"mtime_ns":1000000000123456789,"size":1,)"
                                   R"("type":"file"})");
  }
}

TEST(ExtensionsTest, HelloAnswersWithTheKnownOnesAskedFor) {
  struct Case {
    std::string_view asked;
    std::string_view accepted;
  };
  // The reply keeps the order of the request, leaves out unknown names and gives a repeated one
  // once: stat_ids, bogus, readlink, stat_ids becomes stat_ids, readlink. An empty answer is still
  // sent as [], which tells the client that the member was understood.
  const Case cases[] = {
      {"[]", "[]"},
      {R"(["bogus"])", "[]"},
      {R"(["stat_ids","bogus","readlink","stat_ids"])", R"(["stat_ids","readlink"])"},
      {R"(["readlink","list_pages","stat_ids","exact_bytes","list_names","change_time"])",
       R"(["readlink","list_pages","stat_ids","exact_bytes","list_names","change_time"])"},
  };
  for (const Case& k : cases) {
    auto c = start();
    std::string hello = "{" HELLO_LIMITS ",\"extensions\":" + std::string(k.asked) + "}";
    Frame reply = call(*c, opcode::kHello, hello);
    EXPECT_EQ(reply.Payload.view(),
              "{\"extensions\":" + std::string(k.accepted) +
                  R"(,"max_frame_bytes":16777224,"max_in_flight":64,"protocol_version":1})")
        << k.asked;
  }
  // Not a list of names: refused as any undecodable HELLO, and a good one still succeeds.
  auto c = start();
  Frame bad = call(*c, opcode::kHello, "{" HELLO_LIMITS R"(,"extensions":"readlink"})");
  EXPECT_EQ(bad.Opcode, opcode::kError);
  // Sent on the same connection as the refused one: a bad HELLO neither ends the session nor uses
  // up its chance to negotiate.
  Frame good = call(*c, opcode::kHello, "{" HELLO_LIMITS "}");
  EXPECT_EQ(good.Opcode, opcode::kHelloReply);
}

// A session with the given extensions, through the client library.
class Session {
 public:
  explicit Session(Extensions wanted) : connection_(start()) {
    client_ = std::make_unique<client::Client>(*connection_, routeRequest{"n", "e", "docker", "c"});
    auto hello = client_->hello(64, wanted);
    EXPECT_TRUE(hello.ok());
    // The helper must accept everything asked for; otherwise a test could pass or fail for the
    // wrong reason further on.
    EXPECT_EQ(client_->extensions(), wanted);
  }
  client::Client& operator*() { return *client_; }
  client::Client* operator->() { return client_.get(); }
  // For raw frames on the negotiated session, where a test wants to see the exact bytes that the
  // library would decode.
  Connection& connection() { return *connection_; }

 private:
  // The client is built on a reference to the connection. Members are destroyed in reverse order,
  // so the connection has to be declared first to outlive it.
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<client::Client> client_;
};

Extensions only(Extension e) {
  Extensions set;
  set.add(e);
  return set;
}

TEST(ExtensionsTest, ReadlinkGivesTheTargetExactly) {
  ScratchDir dir;
  // 4095 bytes is the longest target that Linux takes, as PATH_MAX of 4096 counts the closing NUL.
  // A slash at 0, 100, 200 and so on leaves components of at most 99 bytes.
  std::string longest(4095, 'a');
  for (size_t i = 0; i < longest.size(); i += 100) longest[i] = '/';
  // Each part takes another way through the JSON encoder: a byte that is not UTF-8, a control
  // character, a quote, a backslash, a "<" and a valid two-byte character.
  const std::string odd = "t\xff\x01\"\\<\xc3\xa9";
  dir.makeSymlink("long", longest);
  dir.makeSymlink("odd", odd);
  dir.writeFile("file", "x");
  Session s(only(Extension::kReadlink));
  auto got = s->readlink(dir.at("long"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, longest);
  got = s->readlink(dir.at("odd"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, odd);
  // On the wire: the byte that is not UTF-8 as its own escape.
  Frame raw = call(s.connection(), opcode::kReadlink, pathBody(dir.at("odd")));
  EXPECT_EQ(raw.Payload.view(), R"({"target":"t\udcff\u0001\"\\\u003c)"
                                "\xc3\xa9"
                                R"("})");

  struct Case {
    std::string path;
    std::string_view errnoName;
    std::string message;
  };
  // The readlink of a regular file fails with "invalid argument", which travels under the name
  // EIO; the message alone keeps the real reason. The relative path is refused by a check of the
  // request, so its message names no operation.
  const Case cases[] = {
      {dir.at("file"), "EIO", "readlink " + dir.at("file") + ": invalid argument"},
      {dir.at("none"), "ENOENT", "readlink " + dir.at("none") + ": no such file or directory"},
      {dir.at("file/x"), "ENOTDIR", "readlink " + dir.at("file/x") + ": not a directory"},
      {"relative", "EIO", "path must be a non-empty NUL-free absolute path"},
  };
  for (const Case& k : cases) {
    auto failed = s->readlink(k.path);
    ASSERT_FALSE(failed.ok()) << k.path;
    EXPECT_EQ(failed.error().errnoName(), k.errnoName);
    EXPECT_EQ(failed.error().message(), k.message);
  }
  // The target differs from the accepted one only in its capital D: the route is compared exactly.
  Frame refused = call(s.connection(), opcode::kReadlink,
                       R"({"node":"n","environment":"e","target":"Docker","container":"c",)"
                       R"("path":"/"})");
  EXPECT_EQ(
      refused.Payload.view(),
      R"({"errno":"EACCES","message":"helper accepts only an explicit Docker container route"})");
}

TEST(ExtensionsTest, StatIdsAreInEveryDescription) {
  ScratchDir dir;
  std::string file = dir.writeFile("f", "hello");
  // The second link makes the expected count 2, which a default of 1 could not match by chance.
  ASSERT_EQ(::link(file.c_str(), dir.at("hard").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // Generic, because STAT, OPEN and LIST give records of different types with the same members.
  // The values to match come from a direct lstat of the file.
  auto expectIds = [&](const auto& record, std::string_view what) {
    EXPECT_EQ(record.Uid, st.st_uid) << what;
    EXPECT_EQ(record.Gid, st.st_gid) << what;
    EXPECT_EQ(record.Ino, st.st_ino) << what;
    EXPECT_EQ(record.Dev, st.st_dev) << what;
    EXPECT_EQ(record.Nlink, 2u) << what;
  };
  Session s(only(Extension::kStatIds));
  auto stat = s->stat(file);
  ASSERT_TRUE(stat.ok());
  expectIds(*stat, "STAT");
  auto open = s->open(file);
  ASSERT_TRUE(open.ok());
  expectIds(*open, "OPEN");
  std::string path = dir.path();
  auto listed = s->listEach({&path, 1});
  ASSERT_TRUE(listed[0].ok());
  ASSERT_EQ(listed[0]->Entries.size(), 2u);
  // Either entry will do here, as both names belong to the same inode.
  expectIds(listed[0]->Entries[0], "LIST");
  // Without the extension, none of them.
  Session plain(Extensions{});
  auto bare = plain->stat(file);
  ASSERT_TRUE(bare.ok());
  // This tests whether the values are present, not whether they are zero: a reported uid of 0
  // would still count as present and fail.
  EXPECT_FALSE(bare->Uid || bare->Gid || bare->Ino || bare->Dev || bare->Nlink);
}

TEST(ExtensionsTest, ChangeTimeIsInEveryDescription) {
  ScratchDir dir;
  std::string file = dir.writeFile("f", "hello");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // A program can't set a change time as it can a modification time, so the expected value is read
  // back from the file. Widening to 64 bits comes before the multiplication, which would overflow
  // in 32.
  const int64_t ctime = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  std::string path = dir.path();
  for (bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "negotiated" : "not negotiated");
    Extensions wanted = asked ? only(Extension::kChangeTime) : Extensions{};
    // Pages are negotiated in both rounds, so that LIST_PAGE is checked without the change time as
    // well and the two rounds differ in that one extension.
    wanted.add(Extension::kListPages);
    Session s(wanted);
    const std::optional<int64_t> want = asked ? std::optional(ctime) : std::nullopt;
    auto stat = s->stat(file);
    ASSERT_TRUE(stat.ok());
    EXPECT_EQ(stat->CtimeNs, want) << "STAT";
    auto open = s->open(file);
    ASSERT_TRUE(open.ok());
    EXPECT_EQ(open->CtimeNs, want) << "OPEN";
    auto listed = s->listEach({&path, 1});
    ASSERT_TRUE(listed[0].ok());
    ASSERT_EQ(listed[0]->Entries.size(), 1u);
    EXPECT_EQ(listed[0]->Entries[0].CtimeNs, want) << "LIST";
    auto paged = s->listPaged({&path, 1});
    ASSERT_TRUE(paged[0].ok());
    ASSERT_EQ(paged[0]->Entries.size(), 1u);
    EXPECT_EQ(paged[0]->Entries[0].CtimeNs, want) << "LIST_PAGE";
  }
  // On the wire, in its place among the members.
  Session s(only(Extension::kChangeTime));
  Frame raw = call(s.connection(), opcode::kStat, pathBody(file));
  // Members are sorted by name, which puts ctime_ns before mode, at the very start of the object.
  EXPECT_TRUE(
      raw.Payload.view().starts_with(R"({"ctime_ns":)" + std::to_string(ctime) + R"(,"mode":420,)"))
      << raw.Payload.view();
}

TEST(ExtensionsTest, ListPagesCoverADirectoryOnceInBoundedPages) {
  ScratchDir dir;
  // Enough long names that the listing can't fit in one page; the check on the number of pages
  // below would notice if it did.
  constexpr int kEntries = 5000;
  std::set<std::string> want;
  for (int i = 0; i < kEntries; ++i) {
    std::string name = "entry-with-a-longish-name-" + std::to_string(i);
    int fd = ::open(dir.at(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    want.insert(name);
  }
  Extensions wanted = only(Extension::kListPages);
  wanted.add(Extension::kStatIds);
  Session s(wanted);
  std::set<std::string> seen;
  int pages = 0;
  // An empty cookie asks for the first page. Each reply's Next goes back unchanged as the next
  // cookie, and an empty Next ends the listing. The cookie is pasted in unescaped, so this loop
  // needs it to be free of quotes and backslashes.
  std::string cookie;
  for (;;) {
    Frame f = call(s.connection(), opcode::kListPage,
                   std::string("{" ROUTE ",\"path\":") + jsonString(dir.path()) + ",\"cookie\":\"" +
                       cookie + "\"}");
    ASSERT_EQ(f.Opcode, opcode::kListPageReply) << f.Payload.view();
    // The bound covers the whole payload: the page itself, the path that is repeated in the reply,
    // and 64 bytes for the members around them.
    EXPECT_LE(f.Payload.size(), maxListPageBytes + 64 + dir.path().size());
    listPageReply page;
    ASSERT_TRUE(json::decode(f.Payload.view(), page).ok());
    EXPECT_EQ(page.Path, dir.path());
    ++pages;
    for (const listEntry& e : page.Entries) {
      EXPECT_TRUE(seen.insert(e.Name).second) << "listed twice: " << e.Name;
      EXPECT_EQ(e.Type, "file");
      EXPECT_TRUE(e.Ino.has_value());
    }
    if (page.Next.empty()) break;
    cookie = page.Next;
  }
  // With the check for repeated names above, equality of the sets means that each entry came
  // exactly once. A set hides the order, so nothing is asked here of the order within or across
  // pages.
  EXPECT_EQ(seen, want);
  EXPECT_GT(pages, 1);
  // The library's whole listing is the LIST one, sorted.
  auto all = s->listPaged({&dir.path(), 1});
  ASSERT_TRUE(all[0].ok());
  ASSERT_EQ(all[0]->Entries.size(), want.size());
  EXPECT_TRUE(
      std::is_sorted(all[0]->Entries.begin(), all[0]->Entries.end(),
                     [](const listEntry& a, const listEntry& b) { return a.Name < b.Name; }));
}

TEST(ExtensionsTest, ListPageRefusesWhatListRefuses) {
  ScratchDir dir;
  std::string file = dir.writeFile("f", "x");
  std::string fifo = dir.makeFifo("p");
  Session s(only(Extension::kListPages));
  struct Case {
    std::string path;
    std::string cookie;
    std::string_view errnoName;
    std::string message;
  };
  // Both cookie cases use a good directory, so the cookie alone can be at fault: one is not a
  // number, the other is negative. The missing directory fails already at the open, hence the
  // other verb in its message.
  const Case cases[] = {
      {file, "", "ENOTDIR", "readdirent " + file + ": not a directory"},
      // A FIFO is never opened (that would wait for a writer).
      {fifo, "", "ENOTDIR", "readdirent " + fifo + ": not a directory"},
      {dir.at("none"), "", "ENOENT", "open " + dir.at("none") + ": no such file or directory"},
      {"", "", "EIO", "path must be a non-empty NUL-free absolute path"},
      {dir.path(), "x1", "EIO", "LIST_PAGE cookie is not one it gave"},
      {dir.path(), "-5", "EIO", "LIST_PAGE cookie is not one it gave"},
  };
  for (const Case& k : cases) {
    auto page = s->listPage(k.path, k.cookie);
    ASSERT_FALSE(page.ok()) << k.path;
    EXPECT_EQ(page.error().errnoName(), k.errnoName) << k.path;
    EXPECT_EQ(page.error().message(), k.message);
  }
}

// A LIST and LIST_NAMES body for `paths`.
std::string listBody(const std::vector<std::string>& paths) {
  // LIST and LIST_NAMES take the same body, which lets a test send one text to both and compare
  // the answers.
  std::string body = "{" ROUTE ",\"paths\":[";
  for (size_t i = 0; i < paths.size(); ++i) body += (i ? "," : "") + jsonString(paths[i]);
  return body + "]}";
}

// One entry of each kind, in this order by name: a file of one byte, a
// directory, a link and a FIFO.
void makeOneOfEachKind(const ScratchDir& dir) {
  dir.writeFile("a&", "x");
  dir.makeDir("b.dir");
  dir.makeSymlink("c.link", "a&");
  dir.makeFifo("d.fifo");
}

TEST(ExtensionsTest, ListNamesGivesEachEntrysNameAndKindOnly) {
  ScratchDir dir;
  makeOneOfEachKind(dir);
  Session s(only(Extension::kListNames));
  // Two directories in one request: the results come in the order of the paths, and the empty one
  // still has its own result with an empty list.
  Frame f = call(s.connection(), opcode::kListNames, listBody({dir.path(), dir.at("b.dir")}));
  ASSERT_EQ(f.Opcode, opcode::kListNamesReply) << f.Payload.view();
  EXPECT_EQ(f.Payload.view(),
            R"({"results":[{"entries":[{"name":"a\u0026","type":"file"},)"
            R"({"name":"b.dir","type":"directory"},{"name":"c.link","type":"symlink"},)"
            R"({"name":"d.fifo","type":"other"}],"path":)" +
                jsonString(dir.path()) + R"(},{"entries":[],"path":)" +
                jsonString(dir.at("b.dir")) + "}]}");

  // Whatever LIST refuses, LIST_NAMES refuses in the same words.
  std::vector<std::string> tooMany(65, dir.path());
  // One bad path refuses the whole request: the third body has a good directory first and still
  // gets an error and no partial result. The last one gives a string where a list belongs.
  const std::string bodies[] = {
      listBody({dir.at("a&")}),
      listBody({dir.at("none")}),
      listBody({dir.path(), "relative"}),
      listBody(tooMany),
      R"({"node":"n","environment":"e","target":"docker","container":"c","paths":"/"})",
  };
  for (const std::string& body : bodies) {
    Frame names = call(s.connection(), opcode::kListNames, body);
    Frame list = call(s.connection(), opcode::kList, body);
    EXPECT_EQ(names.Opcode, opcode::kError) << body;
    // Compared with what LIST answers at that moment instead of a fixed text, so the two can't
    // drift apart unnoticed.
    EXPECT_EQ(names.Payload.view(), list.Payload.view()) << body;
  }
}

TEST(ExtensionsTest, TheLibraryListsNamesWhereItCanAndDescribesWhereItCannot) {
  ScratchDir dir;
  makeOneOfEachKind(dir);
  std::string path = dir.path();
  Session names(only(Extension::kListNames));
  // Without a ListDetail the library asks for whole descriptions, even on a session that
  // negotiated names alone.
  auto full = names->listEach({&path, 1});
  auto brief = names->listEach({&path, 1}, {}, client::ListDetail::kNames);
  ASSERT_TRUE(full[0].ok() && brief[0].ok());
  ASSERT_EQ(brief[0]->Entries.size(), full[0]->Entries.size());
  for (size_t i = 0; i < full[0]->Entries.size(); ++i) {
    const listEntry& b = brief[0]->Entries[i];
    const listEntry& f = full[0]->Entries[i];
    EXPECT_EQ(b.Name, f.Name);
    EXPECT_EQ(b.Type, f.Type);
    // The kind bits stand for the kind: tests of the mode word still tell it.
    EXPECT_EQ(b.Mode, kindBitsOf(b.Type));
    EXPECT_EQ(fileKind(b.Mode), f.Type);
    EXPECT_EQ(b.Size, 0);
  }
  // A helper that lists no names alone is asked for whole descriptions.
  Session plain(Extensions{});
  // The same request on a session without the extension must not fail: the size 1 and the mode
  // 0644 below prove that whole descriptions came back.
  auto described = plain->listEach({&path, 1}, {}, client::ListDetail::kNames);
  ASSERT_TRUE(described[0].ok());
  ASSERT_EQ(described[0]->Entries.size(), 4u);
  EXPECT_EQ(described[0]->Entries[0].Name, "a&");
  EXPECT_EQ(described[0]->Entries[0].Size, 1);
  EXPECT_EQ(described[0]->Entries[0].Mode, 0644u);
}

TEST(ExtensionsTest, EveryNameByteComesBackExactlyAndNamesTheFileAgain) {
  ScratchDir dir;
  // Every byte but NUL and '/', in names of at most 255 bytes.
  std::vector<std::string> names(2);
  for (int b = 1; b <= 0xff; ++b) {
    if (b == '/') continue;
    // The first name gets 0x01 to 0x7f without the slash, 126 bytes; the second gets 0x80 to 0xff,
    // 128 bytes. The second starts with a continuation byte, so it is not valid UTF-8.
    names[b < 0x80 ? 0 : 1].push_back(static_cast<char>(b));
  }
  names.push_back("\xff");
  names.push_back("ok-\xc3\xa9");
  for (const std::string& name : names) dir.writeFile(name, "content of " + name);
  Extensions wanted = only(Extension::kExactBytes);
  Session s(wanted);
  std::string path = dir.path();
  auto listed = s->listEach({&path, 1});
  ASSERT_TRUE(listed[0].ok());
  std::set<std::string> got;
  for (const listEntry& e : listed[0]->Entries) got.insert(e.Name);
  EXPECT_EQ(got, std::set<std::string>(names.begin(), names.end()));
  for (const std::string& name : names) {
    std::string content;
    // Reading by the listed name tests the way back: the name has to reach the helper with the
    // same bytes to open the right file. The callback may get the content in several pieces, so it
    // appends.
    auto read = s->readFile(dir.at(name), [&](std::span<const uint8_t> data) {
      content.append(reinterpret_cast<const char*>(data.data()), data.size());
      return Status::Ok();
    });
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(content, "content of " + name);
  }
  // Valid UTF-8 travels as before; without the extension such names show U+FFFD.
  Frame f = call(s.connection(), opcode::kStat, pathBody(dir.at("ok-\xc3\xa9")));
  EXPECT_EQ(f.Opcode, opcode::kStatReply);
  Session plain(Extensions{});
  auto replaced = plain->listEach({&path, 1});
  ASSERT_TRUE(replaced[0].ok());
  std::set<std::string> plainNames;
  for (const listEntry& e : replaced[0]->Entries) plainNames.insert(e.Name);
  // This is the file named by the single byte 0xff: one undecodable byte becomes one U+FFFD. That
  // name no longer leads back to the file, which is what exact_bytes is for.
  EXPECT_TRUE(plainNames.count("\xef\xbf\xbd"));
  EXPECT_TRUE(plainNames.count("ok-\xc3\xa9"));
}

}  // namespace
}  // namespace peekfs
