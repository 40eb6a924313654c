#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_fixture.h"
#include "files/metadata.h"
#include "files/operations.h"
#include "files/statuses_ahead.h"
#include "heap_count.h"

namespace peekfs {
namespace {

using testing::expectError;
using testing::listBody;

class ListTest : public ::testing::Test {
 protected:
  Reply list(const std::vector<std::string>& paths) {
    return testing::runList(listBody(paths), handles_);
  }
  // Also checks that the body is byte for byte the encoding of its record.
  std::optional<listReply> listed(const std::vector<std::string>& paths) {
    Reply reply = list(paths);
    auto record = testing::controlRecord<listReply>(reply, opcode::kListReply);
    if (record) {
      EXPECT_EQ(std::get<ControlReply>(reply).Json, json::encode(*record));
    }
    return record;
  }
  static std::vector<std::string> names(const listResult& result) {
    std::vector<std::string> out;
    for (const listEntry& e : result.Entries) out.push_back(e.Name);
    return out;
  }
  testing::ScratchDir dir_;
  HandleTable handles_;
};

TEST_F(ListTest, ListsEntriesSortedByBytesAndDescribedWithoutFollowingLinks) {
  std::string d = dir_.makeDir("d");
  const std::string root = d + "/";
  auto at = [&](const char* name) { return root + name; };
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("b", at("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  for (const char* name : {"b", "ab", "a", "B", "\xff", "a\x7f"}) {
    int fd = ::open(at(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, name, 1), 1);
    ::close(fd);
  }

  Reply reply = list({d});
  auto record = testing::controlRecord<listReply>(reply, opcode::kListReply);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->Results.size(), 1u);
  const listResult& result = record->Results[0];
  EXPECT_EQ(result.Path, d);
  // A proper prefix first; bytes compared unsigned, so 0xFF sorts last (decoded as U+FFFD).
  EXPECT_EQ(names(result), (std::vector<std::string>{"B", "a", "ab", "a\x7f", "b", "link", "pipe",
                                                     "sub", "\xef\xbf\xbd"}));
  for (const listEntry& entry : result.Entries) {
    if (entry.Name == "\xef\xbf\xbd") continue;
    struct stat st {};
    ASSERT_EQ(::lstat(at(entry.Name.c_str()).c_str(), &st), 0) << entry.Name;
    EXPECT_EQ(entry.Mode, modeWord(st.st_mode)) << entry.Name;
    EXPECT_EQ(entry.Size, st.st_size) << entry.Name;
    EXPECT_EQ(entry.MtimeNs, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) << entry.Name;
    EXPECT_EQ(entry.Type, fileKind(entry.Mode)) << entry.Name;
  }
  EXPECT_EQ(result.Entries[5].Type, "symlink");
  EXPECT_EQ(result.Entries[6].Type, "other");
  EXPECT_EQ(result.Entries[7].Type, "directory");
  // The raw name byte 0xFF is written as \ufffd.
  EXPECT_NE(std::get<ControlReply>(reply).Json.find(R"("name":"\ufffd")"), std::string::npos);
}

TEST_F(ListTest, ALargeDirectoryIsDescribedInFullOnBothOfItsThreads) {
  // Large enough that the statuses of its second half are taken on a
  // thread of their own: every entry, in both halves, must say what lstat
  // says of it, ids and change time included.
  std::string d = dir_.makeDir("large");
  const size_t count = kStatusesAheadFrom + 101;
  std::vector<std::string> expected;
  for (size_t i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%05zu", i);
    expected.push_back(name);
    std::string path = d + "/" + name;
    if (i % 7 == 3) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else if (i % 7 == 5) {
      ASSERT_EQ(::symlink(name, path.c_str()), 0);
    } else {
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600 | (i % 2 ? 0044 : 0));
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(i)), 0);
      ::close(fd);
    }
  }
  ByteBudget budget(size_t{1} << 30);
  ByteBudget::Share memory = budget.take(0);
  RequestContext context{handles_, memory};
  context.extensions = Extensions::all();
  Reply reply = handler<listRequest, &handleList>(listBody({d}), context);
  auto record = testing::controlRecord<listReply>(reply, opcode::kListReply);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->Results.size(), 1u);
  const listResult& result = record->Results[0];
  ASSERT_EQ(names(result), expected);
  for (const listEntry& entry : result.Entries) {
    struct stat st {};
    ASSERT_EQ(::lstat((d + "/" + entry.Name).c_str(), &st), 0) << entry.Name;
    EXPECT_EQ(entry.Mode, modeWord(st.st_mode)) << entry.Name;
    EXPECT_EQ(entry.Size, st.st_size) << entry.Name;
    EXPECT_EQ(entry.MtimeNs, mtimeNs(st)) << entry.Name;
    EXPECT_EQ(entry.CtimeNs, timeNs(st.st_ctim)) << entry.Name;
    EXPECT_EQ(entry.Ino, st.st_ino) << entry.Name;
    EXPECT_EQ(entry.Dev, st.st_dev) << entry.Name;
    EXPECT_EQ(entry.Nlink, st.st_nlink) << entry.Name;
    EXPECT_EQ(entry.Uid, st.st_uid) << entry.Name;
    EXPECT_EQ(entry.Gid, st.st_gid) << entry.Name;
  }
}

TEST_F(ListTest, AnswersEmptyListsAsEmptyArrays) {
  std::string empty = dir_.makeDir("empty");
  const std::string route = testing::routeMembersJson();
  for (std::string body :
       {"{" + route + "}", "{" + route + R"(,"paths":null})", "{" + route + R"(,"paths":[]})"}) {
    Reply reply = testing::runList(body, handles_);
    ASSERT_TRUE(std::holds_alternative<ControlReply>(reply)) << body;
    EXPECT_EQ(std::get<ControlReply>(reply).Json, R"({"results":[]})");
  }
  Reply reply = list({empty});
  ASSERT_TRUE(std::holds_alternative<ControlReply>(reply));
  EXPECT_EQ(std::get<ControlReply>(reply).Json,
            R"({"results":[{"entries":[],"path":)" + testing::jsonString(empty) + "}]}");
}

TEST_F(ListTest, KeepsRequestOrderRepeatsAndFollowsALinkToADirectory) {
  std::string one = dir_.makeDir("one");
  std::string two = dir_.makeDir("two");
  dir_.writeFile("one/x", "");
  dir_.writeFile("two/y", "");
  std::string link = dir_.makeSymlink("to-one", "one");
  auto record = listed({two, one, two, link, one + "/"});
  ASSERT_TRUE(record);
  ASSERT_EQ(record->Results.size(), 5u);
  const std::vector<std::string> paths = {two, one, two, link, one + "/"};
  const std::vector<std::string> first = {"y", "x", "y", "x", "x"};
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(record->Results[i].Path, paths[i]);
    EXPECT_EQ(names(record->Results[i]), std::vector<std::string>{first[i]}) << i;
  }
}

TEST_F(ListTest, ListsTheRootWithDoubleSlashStatusPaths) {
  auto record = listed({"/"});
  ASSERT_TRUE(record);
  ASSERT_EQ(record->Results.size(), 1u);
  EXPECT_EQ(record->Results[0].Path, "/");
  std::vector<std::string> found = names(record->Results[0]);
  EXPECT_NE(std::find(found.begin(), found.end(), "tmp"), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), "."), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), ".."), found.end());
}

TEST_F(ListTest, FailsTheWholeRequestForOneUnreadablePath) {
  std::string good = dir_.makeDir("good");
  std::string file = dir_.writeFile("file", "x");
  std::string fifo = dir_.makeFifo("fifo");
  std::string loop = dir_.makeSymlink("loop", "loop");
  std::string missing = dir_.at("missing");
  struct Case {
    std::string path;
    std::string_view errnoName;
    std::string message;
  };
  const Case cases[] = {
      {file, "ENOTDIR", "readdirent " + file + ": not a directory"},
      {fifo, "ENOTDIR", "readdirent " + fifo + ": not a directory"},  // opened without waiting
      {"/dev/null", "ENOTDIR", "readdirent /dev/null: not a directory"},
      {missing, "ENOENT", "open " + missing + ": no such file or directory"},
      {loop, "ELOOP", "open " + loop + ": too many levels of symbolic links"},
      {file + "/x", "ENOTDIR", "open " + file + "/x: not a directory"},
  };
  for (const Case& c : cases) expectError(list({good, c.path, good}), c.errnoName, c.message);
}

TEST_F(ListTest, AcceptsAtMost64PathsAndChecksEveryPathBeforeListing) {
  std::string good = dir_.makeDir("good");
  auto record = listed(std::vector<std::string>(64, good));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Results.size(), 64u);

  std::vector<std::string> tooMany(65, good);
  tooMany[0] = "relative";
  expectError(list(tooMany), "EIO", "LIST accepts at most 64 paths");

  // A bad path in third place is refused although the missing second one comes first.
  expectError(list({good, dir_.at("missing"), "relative"}), "EIO",
              "path must be a non-empty NUL-free absolute path");
}

// Creates `count` empty files with 255-byte names in `dir`, numbered from `first`.
void createLongNames(const std::string& dir, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    std::string name = std::to_string(i);
    name.resize(255, 'n');
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
}

TEST_F(ListTest, RefusesAReplyLargerThanTheFrameLimitAndAnswersAnError) {
  // An entry here encodes to about 330 bytes: its 255-byte name, a 19-digit
  // mtime_ns and the member names. 50000 of them fit into 16777224 bytes,
  // 52000 do not.
  std::string big = dir_.makeDir("big");
  createLongNames(big, 0, 50000);
  Reply fits = list({big});
  ASSERT_TRUE(std::holds_alternative<ControlReply>(fits));
  size_t size = std::get<ControlReply>(fits).Json.size();
  EXPECT_GT(size, 16000000u);
  EXPECT_LE(size, maxFramePayload);
  expectError(list({big, big}), "EIO", "outgoing frame exceeds the configured limit");

  createLongNames(big, 50000, 2000);
  expectError(list({big}), "EIO", "outgoing frame exceeds the configured limit");
}

TEST_F(ListTest, NeverHoldsMoreThanItsShareWhileTheBodyGrowsToTheLimit) {
  // Names of 255 bytes, nearly all '&', which is escaped to 6 bytes: the body
  // outgrows what the names let the LIST expect and grows step by step until
  // it passes the limit, at about 16 MiB, the largest body buffer there is.
  // At no moment may the LIST hold more than its share counts (a growth
  // policy that doubles the buffer would).
  std::string escaped = dir_.makeDir("escaped");
  for (int i = 0; i < 11000; ++i) {
    std::string name = std::to_string(i);
    name.resize(255, '&');
    int fd = ::open((escaped + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  ByteBudget budget(size_t{1} << 40);
  ByteBudget::Share memory = budget.take(0);
  RequestContext context{handles_, memory};
  std::string body = listBody({escaped});
  size_t before = testing::heapBytes();
  testing::resetHeapPeak();
  expectError(handler<listRequest, &handleList>(body, context), "EIO",
              "outgoing frame exceeds the configured limit");
  size_t peak = testing::heapPeak() - before;
  EXPECT_GT(peak, maxFramePayload);
  // What the share does not count: the request record, a record buffer of
  // the directory reader, one entry.
  EXPECT_LE(peak, memory.bytes() + (size_t{64} << 10));
}

TEST_F(ListTest, StopsAsSoonAsTheReplyPassesTheFrameLimit) {
  // 63 listings of 1000 entries of about 330 bytes pass the limit; the 64th
  // path, which does not exist, must then never be reached.
  std::string big = dir_.makeDir("big");
  createLongNames(big, 0, 1000);
  std::vector<std::string> paths(63, big);
  paths.push_back(dir_.at("missing"));
  expectError(list(paths), "EIO", "outgoing frame exceeds the configured limit");
}

TEST_F(ListTest, HoldsTheListingAndTheBodyWithinTheRequestsMemoryShare) {
  // 2000 names of 255 bytes are held while their 660 kB of entries are
  // encoded, so the share must cover both at once, not just the body.
  std::string big = dir_.makeDir("big");
  createLongNames(big, 0, 2000);
  ByteBudget budget(size_t{1} << 40);
  ByteBudget::Share memory = budget.take(100);  // as the session takes it for the request
  RequestContext context{handles_, memory};
  Reply reply = handler<listRequest, &handleList>(listBody({big}), context);
  ASSERT_TRUE(std::holds_alternative<ControlReply>(reply));
  size_t body = std::get<ControlReply>(reply).Json.size();
  EXPECT_GE(memory.bytes(), 100 + (body - big.size() - 16) + 2000 * 255);
  EXPECT_EQ(budget.used(), memory.bytes());
}

TEST_F(ListTest, WaitsForMemoryHoldingNothingAndThenAnswersInFull) {
  // The budget is nearly all taken by another request, so the LIST cannot
  // grow its share as far as it needs; it must give back everything, free
  // all it built, wait, and answer the same reply once the other request
  // ends. With no room it waits before it reads anything; with room for
  // part of it, it waits after it has built part of the reply.
  std::string big = dir_.makeDir("big");
  createLongNames(big, 0, 2000);  // a listing of 510 kB, a reply of 660 kB
  auto expected = listed({big});
  ASSERT_TRUE(expected);

  struct Case {
    size_t room;          // what the other request leaves free
    size_t builtAtLeast;  // what the LIST held before it had to wait
  };
  for (Case c : {Case{1000, 0}, Case{1200 << 10, 512 << 10}}) {
    SCOPED_TRACE(c.room);
    ByteBudget budget(4 << 20);
    ByteBudget::Share other = budget.take(budget.capacity() - c.room);
    ByteBudget::Share memory = budget.take(100);  // as the session takes it for the request
    std::optional<Reply> reply;
    size_t before = testing::heapBytes();
    testing::resetHeapPeak();
    std::thread task([&] {
      RequestContext context{handles_, memory};
      reply = handler<listRequest, &handleList>(listBody({big}), context);
    });
    // Only a share waiting inside the budget gives its bytes back: the LIST
    // then holds nothing of it, and must hold nothing else of size either
    // (a request record and a thread, nowhere near the smallest reply buffer).
    while (budget.used() != other.bytes()) std::this_thread::yield();
    size_t built = testing::heapPeak() - before;
    size_t held = testing::heapBytes() - before;
    EXPECT_GE(built, c.builtAtLeast);
    EXPECT_LT(held, size_t{16} << 10) << "held while waiting with a share of " << memory.bytes();
    other.release();
    task.join();
    ASSERT_TRUE(reply);
    auto record = testing::controlRecord<listReply>(*reply, opcode::kListReply);
    ASSERT_TRUE(record);
    EXPECT_EQ(std::get<ControlReply>(*reply).Json, json::encode(*expected));
  }
}

}  // namespace
}  // namespace peekfs
