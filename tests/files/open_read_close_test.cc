/*
 * Exercises OPEN, READ and CLOSE against real files, with one HandleTable per test that carries
 * the state from request to request. An OPEN puts a file into the table under a number, READ and
 * CLOSE find it again by that number and the route, and the tests compare replies, error names and
 * messages exactly. Some tests also look at what a reply does not show: the process's open
 * descriptors, inotify events, and the bytes a reply becomes on the wire. Handle numbers start at
 * 1 in each fresh table, which several tests rely on.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "file_fixture.h"
#include "files/operations.h"
#include "protocol/frame.h"

namespace peekfs {
namespace {

using testing::expectError;
using testing::handleBody;
using testing::pathBody;
using testing::readBody;

// The first offset that is negative as a signed 64-bit position; kTwoTo63 - 1 is the largest valid
// one.
constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;

// The number of open descriptors of this process.
int openDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;  // the directory stream's own
}

// The alphabet repeats every 26 bytes, so data read from a wrong offset differs from the expected
// range unless it is off by a multiple of 26.
std::string hundredBytes() {
  std::string data;
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>('A' + i % 26));
  return data;
}

class FileOpsTest : public ::testing::Test {
 protected:
  Reply open(const std::string& path) { return testing::runOpen(pathBody(path), handles_); }
  // The default container is the one the OPEN body names, so a test passes another only to leave
  // the handle's route.
  Reply read(uint64_t handle, uint64_t offset, uint64_t length, std::string_view container = "c1") {
    return testing::runRead(readBody(handle, offset, length, container), handles_);
  }
  Reply close(uint64_t handle, std::string_view container = "c1") {
    return testing::runClose(handleBody(handle, container), handles_);
  }
  testing::ScratchDir dir_;
  HandleTable handles_;
};

TEST_F(FileOpsTest, OpenDescribesTheFileAndALinkToItsTarget) {
  std::string file = dir_.writeFile("f", hundredBytes(), 0640);
  std::string link = dir_.makeSymlink("l", "f");
  const struct timespec times[] = {{0, UTIME_OMIT}, {1600000000, 42}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  for (const std::string& path : {file, link}) {
    auto record = testing::controlRecord<openReply>(open(path), opcode::kOpenReply);
    ASSERT_TRUE(record) << path;
    EXPECT_EQ(record->Mode, 0640u);
    EXPECT_EQ(record->Size, 100);
    EXPECT_EQ(record->MtimeNs, 1600000000000000042LL);
  }
}

TEST_F(FileOpsTest, OpenRefusesWhatIsNotARegularFileAndLeavesNothingOpen) {
  std::string sub = dir_.makeDir("d");
  std::string fifo = dir_.makeFifo("fifo");  // no writer: a blocking open would hang
  std::string sock = dir_.makeSocket("sock");
  std::string file = dir_.writeFile("f", "x");
  std::string dangling = dir_.makeSymlink("dangling", "nowhere");
  std::string loop = dir_.makeSymlink("loop", "loop");
  struct Case {
    std::string path;
    std::string_view errnoName;
    std::string message;
  };
  // The links show that the target decides: one to a directory is refused as a directory, and a
  // dangling one fails with the link's own path in the message.
  const Case cases[] = {
      {sub, "EISDIR", "path is a directory"},
      {dir_.makeSymlink("to-dir", "d"), "EISDIR", "path is a directory"},
      {fifo, "EACCES", "not a regular file"},
      {"/dev/null", "EACCES", "not a regular file"},
      {sock, "EACCES", "not a regular file"},
      {dir_.at("missing"), "ENOENT", "open " + dir_.at("missing") + ": no such file or directory"},
      {dangling, "ENOENT", "open " + dangling + ": no such file or directory"},
      {loop, "ELOOP", "open " + loop + ": too many levels of symbolic links"},
      {file + "/x", "ENOTDIR", "open " + file + "/x: not a directory"},
  };
  // Counted after the fixtures exist, so a difference can only come from the OPENs.
  int before = openDescriptors();
  for (const Case& c : cases) expectError(open(c.path), c.errnoName, c.message);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(testing::openHandle(handles_, file), 1u) << "failed OPENs take no number";
}

TEST_F(FileOpsTest, HandlesAreNumberedFromOneAndNeverReused) {
  std::string file = dir_.writeFile("f", "x");
  EXPECT_EQ(testing::openHandle(handles_, file), 1u);
  EXPECT_EQ(testing::openHandle(handles_, file), 2u);
  expectError(open(dir_.path()), "EISDIR", "path is a directory");
  // Closing the highest number shows that the next one comes from a counter, not from the largest
  // handle still open: after 1 and 2, with 2 closed, the next is 3.
  ASSERT_TRUE(testing::controlRecord<closeReply>(close(2), opcode::kCloseReply));
  EXPECT_EQ(testing::openHandle(handles_, file), 3u);
  ASSERT_TRUE(testing::controlRecord<closeReply>(close(1), opcode::kCloseReply));
  EXPECT_EQ(testing::openHandle(handles_, file), 4u);
}

TEST_F(FileOpsTest, ReadsRangesAndFlagsTheEndOfTheFile) {
  const std::string content = hundredBytes();
  uint64_t h = testing::openHandle(handles_, dir_.writeFile("f", content));
  ASSERT_EQ(h, 1u);
  struct Case {
    uint64_t offset;
    uint64_t length;
    size_t count;  // bytes expected from `offset`
    bool end;
  };
  // The end flag depends on where the read stops, not on whether it came up short: 90+10 is full
  // and reaches byte 100, so it is set, while 0+99 leaves one byte and it stays clear. The last
  // row ends at 2^63 - 1, still a valid position, so it is an ordinary read past the end and no
  // error.
  const Case cases[] = {
      {0, 10, 10, false},  {90, 10, 10, true},       {95, 10, 5, true},
      {0, 100, 100, true}, {0, 99, 99, false},       {100, 10, 0, true},
      {1000, 1, 0, true},  {0, 16777216, 100, true}, {kTwoTo63 - 2, 1, 0, true},
  };
  for (const Case& c : cases) {
    auto result = testing::readResult(read(h, c.offset, c.length));
    ASSERT_TRUE(result) << c.offset << "+" << c.length;
    // substr throws for a start beyond the size but gives an empty string for a start equal to it,
    // so offset 1000 is lowered to 100.
    EXPECT_EQ(result->data, content.substr(std::min<uint64_t>(c.offset, 100), c.count))
        << c.offset << "+" << c.length;
    EXPECT_EQ(result->endOfFile, c.end) << c.offset << "+" << c.length;
  }
}

// The whole READ_DATA frame that `reply` becomes on the wire.
std::vector<uint8_t> wireFrame(const Reply& reply) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<uint8_t> wire;
  // The frame can be larger than the pipe's capacity, so it must be drained while writeReply runs;
  // without the thread the write would block forever.
  std::thread drain([&] {
    uint8_t buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      wire.insert(wire.end(), buf, buf + n);
  });
  EXPECT_TRUE(writeReply(fds[1], 42, reply).ok());
  // Closing the only write end makes the reader's loop see the end of the pipe. It has to come
  // before the join, or both sides would wait; `wire` is read only after the join.
  closeQuietly(fds[1]);
  drain.join();
  closeQuietly(fds[0]);
  return wire;
}

TEST_F(FileOpsTest, SplicedAndCopiedReadsGiveTheSameFrames) {
  constexpr uint64_t kMiB = 1 << 20;
  const std::string content = testing::patternBytes(3 * kMiB + 123);
  std::string file = dir_.writeFile("f", content);
  uint64_t h = testing::openHandle(handles_, file);
  uint64_t proc = testing::openHandle(handles_, "/proc/version");
  ASSERT_NE(h, 0u);
  ASSERT_NE(proc, 0u);
  const uint64_t size = content.size();
  struct Case {
    uint64_t handle, offset, length;
    bool staged;  // takes the spliced path, given a pipe that holds it
  };
  const Case cases[] = {
      {h, 0, kMiB, true},            // full, in the middle of the file
      {h, 4097, kMiB - 5, true},     // not page aligned
      {h, size - kMiB, kMiB, true},  // ends exactly at the end: flag set
      {h, size - 1000, kMiB, true},  // short: flag set
      {h, size + 5, 65536, true},    // past the end: no data, flag set
      {h, 0, 4 * kMiB, false},       // more than a pipe holds
      {h, 100, 4096, false},         // small READs are copied
      {proc, 0, 65536, true},        // a pseudo-file, spliced if it can be
  };
  StagingPipes pipes(1, 2 * kMiB);
  static ByteBudget budget(size_t{1} << 40);
  BufferPool buffers(64 * kMiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::string body = readBody(c.handle, c.offset, c.length);
    ByteBudget::Share copiedShare = budget.take(0);
    // Without buffers and pipes in its context the READ has to copy, which gives the reference
    // frame for the same body.
    RequestContext copiedContext{handles_, copiedShare};
    Reply copied = handler<readRequest, &handleRead>(body, copiedContext);
    ASSERT_TRUE(std::holds_alternative<DataReply>(copied));
    ByteBudget::Share stagedShare = budget.take(0);
    RequestContext stagedContext{handles_, stagedShare, &buffers, &pipes};
    Reply staged = handler<readRequest, &handleRead>(body, stagedContext);
    // Offset 0 is the one row here that must come back staged. The other offsets are no multiple
    // of 4096 (size + 5 leaves 128), so either kind of reply is accepted and the frame comparison
    // below decides.
    if (c.staged && c.handle == h && c.length <= kMiB) {
      // With a pipe of at least 1 MiB, only the unaligned case may not fit.
      EXPECT_TRUE(std::holds_alternative<StagedDataReply>(staged) || c.offset % 4096 != 0);
    }
    if (!c.staged) {
      EXPECT_TRUE(std::holds_alternative<DataReply>(staged));
    }
    EXPECT_EQ(wireFrame(staged), wireFrame(copied));
  }
}

TEST_F(FileOpsTest, JudgesAFullReadByTheCurrentSize) {
  std::string file = dir_.writeFile("f", "0123456789");
  uint64_t h = testing::openHandle(handles_, file);
  // The size was 10 at the OPEN and is 20 now. A read of 0+10 would be the end by the old size, so
  // a clear flag shows that the size is looked up again.
  dir_.writeFile("f", "0123456789abcdefghij");  // grows under the open handle
  auto first = testing::readResult(read(h, 0, 10));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->endOfFile);
  auto second = testing::readResult(read(h, 10, 10));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, "abcdefghij");
  EXPECT_TRUE(second->endOfFile);
}

TEST_F(FileOpsTest, NeverOpensWhatIsNotARegularFileOrADirectory) {
  // Opening a device can have side effects; a FIFO shows whether it was opened.
  std::string fifo = dir_.makeFifo("fifo");
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is on the FIFO itself, not on its name, so an open through the symlink below would
  // be reported too. It must be in place before the first request.
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  std::string link = dir_.makeSymlink("to-fifo", "fifo");
  expectError(open(fifo), "EACCES", "not a regular file");
  expectError(open(link), "EACCES", "not a regular file");
  expectError(testing::runList(testing::listBody({fifo}), handles_), "ENOTDIR",
              "readdirent " + fifo + ": not a directory");
  alignas(struct inotify_event) char events[4096];
  // The inotify descriptor does not block, so with no event queued the read fails with EAGAIN at
  // once.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO was opened";
  EXPECT_EQ(errno, EAGAIN);
  ::close(watch);
}

TEST_F(FileOpsTest, AFullReadPastTheReportedSizeLeavesTheEndFlagClear) {
  // Files in /proc report size 0 but have content: a full buffer there is not
  // the end, and the end is found by a short read.
  uint64_t h = testing::openHandle(handles_, "/proc/self/status");
  ASSERT_NE(h, 0u);
  // 16 bytes already pass the reported size of 0, so judging by size alone would set the flag here
  // and a client would stop early.
  auto first = testing::readResult(read(h, 0, 16));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.size(), 16u);
  EXPECT_FALSE(first->endOfFile);
  auto rest = testing::readResult(read(h, 16, 1 << 20));
  ASSERT_TRUE(rest);
  EXPECT_GT(rest->data.size(), 0u);
  EXPECT_TRUE(rest->endOfFile);
}

TEST_F(FileOpsTest, RefusesBadLengthsBeforeLookingUpTheHandle) {
  const std::string lengthMessage = "read length must be between 1 and 16777216 bytes";
  // Handle 99 was never opened, so getting EIO and not ESTALE proves the order of the checks.
  // 16777217 is one above the limit, and 4294967295 is the largest value 32 bits hold; the next
  // one, below, is already refused while the body is decoded.
  for (uint64_t length : {uint64_t{0}, uint64_t{16777217}, uint64_t{4294967295}}) {
    expectError(read(99, 0, length), "EIO", lengthMessage);
  }
  Reply tooLong = read(99, 0, 4294967296);
  ASSERT_TRUE(std::holds_alternative<ErrorReply>(tooLong));
  EXPECT_EQ(std::get<ErrorReply>(tooLong).Errno, ErrorName::kEIO);
  EXPECT_NE(std::get<ErrorReply>(tooLong).Message.find("length"), std::string::npos)
      << "the decoder names the member";
  expectError(read(99, 0, 1), "ESTALE", "unknown handle");
  expectError(read(0, 0, 1), "ESTALE", "unknown handle");
}

TEST_F(FileOpsTest, RefusesOffsetsThatAreNegativePositions) {
  std::string file = dir_.writeFile("f", hundredBytes());
  uint64_t h = testing::openHandle(handles_, file);
  expectError(read(h, kTwoTo63, 1), "EIO", "readat " + file + ": negative offset");
  expectError(read(h, UINT64_MAX, 1), "EIO", "readat " + file + ": negative offset");
  // The position itself is valid, but the range passes 2^63.
  expectError(read(h, kTwoTo63 - 5, 10), "EIO", "read " + file + ": invalid argument");
}

TEST_F(FileOpsTest, BindsAHandleToTheRouteOfItsOpen) {
  std::string file = dir_.writeFile("f", hundredBytes());
  uint64_t h = testing::openHandle(handles_, file);
  const std::string otherRoute = "handle belongs to a different Node or Env";
  expectError(read(h, 0, 1, "c2"), "EACCES", otherRoute);
  // The trailing space, like the capital E below, shows that route members are compared exactly,
  // without trimming or folding case. CLOSE is bound to the route just as READ is.
  expectError(close(h, "c1 "), "EACCES", otherRoute);
  for (const char* route :
       {R"("node":"n2","environment":"e1")", R"("node":"n1","environment":"E1")"}) {
    // The body names handle 1 literally, which is the number the OPEN above got from the fresh
    // table.
    std::string body = std::string("{") + route +
                       R"(,"target":"docker","container":"c1","handle":1,"offset":0,"length":1})";
    expectError(testing::runRead(body, handles_), "EACCES", otherRoute);
  }
  // Still open and usable under its own route.
  auto result = testing::readResult(read(h, 0, 3));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data, "ABC");
}

TEST_F(FileOpsTest, ReadOfAFileClosedAfterTheLookupFails) {
  // The window between a READ's lookup and its read, where a racing CLOSE
  // has already closed the file, held open here.
  std::string file = dir_.writeFile("f", "x");
  uint64_t h = testing::openHandle(handles_, file);
  auto entry = handles_.findHandle(h);
  ASSERT_NE(entry, nullptr);
  // Closes the file but leaves its entry in the table, so the READ still finds the handle and
  // fails at the file with EIO; a finished CLOSE would give ESTALE.
  entry->file->close();
  expectError(read(h, 0, 1), "EIO", "read " + file + ": file already closed");
}

TEST_F(FileOpsTest, CloseReleasesTheHandleAndItsDescriptor) {
  std::string file = dir_.writeFile("f", "x");
  int before = openDescriptors();
  uint64_t h = testing::openHandle(handles_, file);
  EXPECT_EQ(openDescriptors(), before + 1);

  Reply closed = close(h);
  ASSERT_TRUE(std::holds_alternative<ControlReply>(closed));
  EXPECT_EQ(std::get<ControlReply>(closed).Opcode, opcode::kCloseReply);
  EXPECT_EQ(std::get<ControlReply>(closed).Json, R"({"handle":1})");
  EXPECT_EQ(openDescriptors(), before);

  // A closed handle is answered like 77, which was never given out.
  expectError(close(h), "ESTALE", "unknown handle");
  expectError(read(h, 0, 1), "ESTALE", "unknown handle");
  expectError(close(77), "ESTALE", "unknown handle");
}

TEST_F(FileOpsTest, CloseAllHandlesClosesEveryOpenFile) {
  std::string file = dir_.writeFile("f", "x");
  int before = openDescriptors();
  for (int i = 0; i < 3; ++i) testing::openHandle(handles_, file);
  EXPECT_EQ(openDescriptors(), before + 3);
  handles_.closeAllHandles();
  EXPECT_EQ(openDescriptors(), before);
  // The descriptors are gone and so are the table's entries: a handle left behind would fail as an
  // already closed file, not as unknown.
  expectError(read(2, 0, 1), "ESTALE", "unknown handle");
}

}  // namespace
}  // namespace peekfs
