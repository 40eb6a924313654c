// A directory of 500,000 entries, listed completely through the command
// line: one LIST reply could not hold it, so it comes in pages. Slow on a
// loaded machine (a minute or more), hence a program and a label of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

constexpr int kEntries = 500000;
// A file takes at most 65,000 links on ext4: a new one now and then.
constexpr int kLinksPerFile = 60000;

std::string entryName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "e%07d", i);
  return name;
}

// Empty files, made fast as hard links to a few of them.
void makeEntries(const std::string& dir) {
  std::string first;
  for (int i = 0; i < kEntries; ++i) {
    std::string path = dir + "/" + entryName(i);
    if (i % kLinksPerFile == 0) {
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << path;
      ::close(fd);
      first = path;
    } else {
      ASSERT_EQ(::link(first.c_str(), path.c_str()), 0) << path;
    }
  }
}

TEST(HugeDirectoryTest, LsAndFindListEveryEntryOfAHalfMillion) {
  ScratchDir scratch;
  std::string dir = scratch.makeDir("huge");
  makeEntries(dir);
  if (::testing::Test::HasFatalFailure()) return;
  std::string names, paths = dir + "\n";
  for (int i = 0; i < kEntries; ++i) {
    names += entryName(i) + "\n";
    paths += dir + "/" + entryName(i) + "\n";
  }

  CliRun ls = runCli({"ls", dir});
  EXPECT_EQ(ls.exitCode, 0);
  EXPECT_EQ(ls.err, "");
  EXPECT_TRUE(ls.out == names) << "ls gave " << ls.out.size() << " bytes, not " << names.size();
  CliRun find = runCli({"find", dir});
  EXPECT_EQ(find.exitCode, 0);
  EXPECT_EQ(find.err, "");
  EXPECT_TRUE(find.out == paths) << "find gave " << find.out.size() << " bytes, not "
                                 << paths.size();
}

}  // namespace
}  // namespace peekfs::e2e
