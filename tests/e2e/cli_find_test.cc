// find's expressions through the real helper, against find(1) run locally on
// the same tree: operators, tests, actions and their output.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

class CliFindTest : public ::testing::Test {
 protected:
  // Three levels: files of several sizes and modes, names in both cases and
  // with blanks, a link, a fifo, empty files and directories, a sticky
  // directory, and one file written now.
  void SetUp() override {
    dir_.writeFile("a1.txt", "alpha\n");
    dir_.writeFile("B2.TXT", std::string(3000, 'b'), 0600);
    dir_.writeFile("run.sh", "#!/bin/sh\n", 04755);
    dir_.writeFile("group.bin", std::string(1024, 'g'), 02750);
    dir_.writeFile("open", "", 0666);
    dir_.writeFile("with space", "s");
    dir_.makeSymlink("link", "a1.txt");
    dir_.makeFifo("fifo");
    dir_.makeDir("empty");
    dir_.makeDir("shared", 01777);
    dir_.makeDir("sub", 0750);
    dir_.writeFile("sub/big.bin", std::string(5000, 'x'));
    dir_.writeFile("sub/zero", "");
    dir_.makeDir("sub/cache");
    dir_.writeFile("sub/cache/c1.txt", "c");
    dir_.makeDir("sub/deeper");
    dir_.writeFile("sub/deeper/c.txt", std::string(70000, 'c'), 0640);
    dir_.makeDir("sub/deeper/last");
    // Adding an entry changes a directory's modification time, so the directories get theirs only
    // after all their entries exist. The empty name is the root of the tree.
    for (const char* d :
         {"empty", "shared", "sub", "sub/cache", "sub/deeper", "sub/deeper/last", ""}) {
      ScratchDir::setTime(dir_.at(d));
    }
    // Written through the shell to keep the current time. Creating it also renews sub/deeper, so
    // tests such as -mmin -60 have both a file and a directory to find.
    utcShell("echo new > '" + dir_.at("sub/deeper/fresh") + "'");
  }

  // peekfs find and find(1) with the same words after the tree's path.
  void expectSameAsFind(const std::vector<std::string>& words, char end = '\n') {
    SCOPED_TRACE(quotedWords(words));
    std::vector<std::string> args{"find", dir_.path()};
    args.insert(args.end(), words.begin(), words.end());
    CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // The words are quoted for the shell here, while runCli above takes them as separate
    // arguments, so both sides see the same patterns and parentheses.
    std::string local =
        utcShell("find '" + dir_.path() + "'" + quotedWords(words) + " 2>/dev/null");
    // find(1) lists entries in whatever order the directory gives them, so both outputs are sorted
    // first. Order itself is checked in WalksDepthFirstInByteOrder.
    EXPECT_EQ(sortedRecords(run.out, end), sortedRecords(local, end));
    // Two empty outputs would agree without proving anything. Expressions of one or two words are
    // let through, as are those starting with "!", because "! -user" with one's own id is meant to
    // match nothing.
    EXPECT_FALSE(local.empty() && words.size() > 2 && words[0] != "!")
        << "a case that finds nothing shows little";
  }

  ScratchDir dir_;
};

TEST_F(CliFindTest, ExpressionsMatchFindOnTheSameTree) {
  // Some cases come in pairs that differ in one rule. Without parentheses, "and" binds tighter
  // than "-o", so "-name a* -o -name s* -type d" keeps the regular file a1.txt; with them, -type d
  // applies to both names and drops it. Sizes are rounded up to whole units: -size -2k takes files
  // of 0 to 1024 bytes, and the 3000 bytes of B2.TXT count as 3k. The -quit case names c.txt,
  // which exists once, so the walk order cannot change its result.
  const std::vector<std::string> cases[] = {
      {},
      // operators and precedence
      {"!", "-name", "*.txt"},
      {"-not", "-type", "d"},
      {"-name", "*.txt", "-o", "-type", "l"},
      {"-name", "a*", "-o", "-name", "s*", "-type", "d"},
      {"(", "-name", "a*", "-o", "-name", "s*", ")", "-type", "d"},
      {"-type", "f", "-a", "!", "(", "-name", "*.txt", "-or", "-name", "*.bin", ")"},
      {"-false", "-o", "-name", "c*"},
      {"-name", "a*", "-printf", "A %f\\n", ",", "-name", "*.bin", "-printf", "B %f\\n"},
      // names, paths, regular expressions
      {"-iname", "*.txt"},
      {"-path", "*/sub/*"},
      {"-ipath", "*/SUB/*.TXT"},
      {"-wholename", "*/deeper/*"},
      {"-regex", ".*/[a-c][0-9]?\\.txt"},
      {"-regex", ".*\\.\\(txt\\|bin\\)"},
      {"-iregex", ".*/b.*"},
      {"-regextype", "posix-extended", "-regex", ".*/(a|B)[0-9]\\..*"},
      {"-regextype", "posix-basic", "-regex", ".*/c\\{1,2\\}1*\\.txt"},
      // kinds, sizes, modes, times
      {"-type", "f,l"},
      {"-type", "p"},
      {"-empty"},
      {"-empty", "-type", "d"},
      {"-size", "+0"},
      {"-size", "-2k"},
      {"-size", "1k"},
      {"-size", "+4999c"},
      {"-perm", "644"},
      {"-perm", "-4000"},
      {"-perm", "/022"},
      {"-perm", "-u+x,g+x"},
      {"-perm", "/o=w"},
      {"-perm", "-g=rx"},
      {"-perm", "/1000"},
      {"-mmin", "-60"},
      {"-mtime", "+1000"},
      {"-newermt", "2010-01-01 00:00"},
      // depth and pruning
      {"-mindepth", "2"},
      {"-mindepth", "1", "-maxdepth", "1"},
      {"-maxdepth", "0"},
      {"-depth", "-type", "d"},
      {"-name", "sub", "-prune", "-o", "-print"},
      {"-path", "*/sub/cache", "-prune", "-o", "-name", "*.txt", "-print"},
      {"-name", "c.txt", "-print", "-quit"},
      // actions
      {"-type", "f", "-printf",
       "%p|%f|%h|%P|%H|%d|%s|%m|%M|%y|%t|%T@|%TY-%Tm-%Td %TH:%TM:%TS|%T+\\n"},
      {"-printf", "[%5s][%-6f][%.3f][%05m][%#m][%+4d][%-4d]\\t\\101\\\\%%\\n"},
      {"-name", "*.txt", "-printf", "%f\\n", "-print"},
  };
  for (const auto& words : cases) expectSameAsFind(words);
  // Owners, link counts, inodes and link targets, as the helper reports them.
  const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.at("a1.txt").c_str(), &st), 0);
  // The two links are added only after the first list has run. The hard link gives a1.txt and
  // sub/hard a count of 2, so "-links 2" has regular files to find, and the target ".." is matched
  // by both "*." and "..".
  dir_.makeSymlink("sub/up", "..");
  ASSERT_EQ(::link(dir_.at("a1.txt").c_str(), dir_.at("sub/hard").c_str()), 0);
  const std::vector<std::string> extended[] = {
      {"-type", "l"},
      {"-lname", "a1*"},
      {"-ilname", "A1.*"},
      {"-lname", "*.", "-o", "-lname", ".."},
      {"-links", "2"},
      {"-links", "+2"},
      {"-links", "-2", "-type", "f"},
      {"-inum", std::to_string(st.st_ino)},
      {"-uid", uid},
      {"-uid", "-" + std::to_string(::getuid() + 1)},
      {"-user", uid},
      {"-gid", gid},
      {"-group", gid, "-type", "d"},
      {"!", "-user", uid},  // nothing is another user's
      {"-printf", "%i %n %U %G [%l] %p\n"},
      {"-printf", "[%-4n][%5U][%l]\n"},
  };
  for (const auto& words : extended) expectSameAsFind(words);
  // %u and %g are numeric: what find writes for an id without a name.
  CliRun named = runCli({"find", dir_.path(), "-printf", "%u:%g %p\n"});
  EXPECT_EQ(named.exitCode, 0);
  // The local side asks for %U:%G, the numeric forms, because find(1) would print names for %u and
  // %g wherever the ids have them.
  EXPECT_EQ(sortedRecords(named.out),
            sortedRecords(utcShell("find '" + dir_.path() + "' -printf '%U:%G %p\\n'")));
  expectSameAsFind({"-print0"}, '\0');
  // An explicit action replaces the default print, and it stands only on the right of -o: names
  // ending in .bin satisfy the left side and are not printed.
  expectSameAsFind({"-name", "*.bin", "-o", "-print0"}, '\0');
  dir_.writeFile("old", "", 0644);  // older than what was written now
  expectSameAsFind({"-newer", dir_.at("old")});
}

TEST_F(CliFindTest, WalksDepthFirstInByteOrder) {
  std::string s = dir_.at("sub");
  CliRun pre = runCli({"find", s});
  // Compared unsorted, unlike the other cases. A directory comes right before its own contents,
  // and siblings follow in byte order: big.bin, cache, deeper, zero.
  EXPECT_EQ(pre.out, s + "\n" + s + "/big.bin\n" + s + "/cache\n" + s + "/cache/c1.txt\n" + s +
                         "/deeper\n" + s + "/deeper/c.txt\n" + s + "/deeper/fresh\n" + s +
                         "/deeper/last\n" + s + "/zero\n");
  // With -depth the siblings keep their order, but each directory moves behind its contents, so
  // the starting point comes last.
  CliRun post = runCli({"find", s, "-depth"});
  EXPECT_EQ(post.out, s + "/big.bin\n" + s + "/cache/c1.txt\n" + s + "/cache\n" + s +
                          "/deeper/c.txt\n" + s + "/deeper/fresh\n" + s + "/deeper/last\n" + s +
                          "/deeper\n" + s + "/zero\n" + s + "\n");
}

// -ls: find's columns, owners as ids; the helper reports no disk blocks ('?').
TEST_F(CliFindTest, LsShowsWhatTheHelperReports) {
  CliRun run = runCli({"find", dir_.path(), "(", "-name", "*.txt", "-o", "-type", "l", ")", "-ls"});
  EXPECT_EQ(run.exitCode, 0);
  // The blocks, owner and group columns are overwritten with what peekfs prints there. Assigning
  // to a field makes awk join the line again with single blanks, which loses the column widths.
  std::string local = utcShell(
      "find '" + dir_.path() + "' \\( -name '*.txt' -o -type l \\) -ls | awk '{$2=\"?\"; $5=" +
      std::to_string(::getuid()) + "; $6=" + std::to_string(::getgid()) + "; print}'");
  // Assigning $1 to itself changes no value but squeezes the blanks the same way, so the two
  // outputs can be compared. The output is passed in single quotes, so no name in this tree may
  // contain one.
  std::string ours = utcShell("printf '%s' '" + run.out + "' | awk '{$1=$1; print}'");
  EXPECT_EQ(sortedRecords(ours), sortedRecords(local));
  // find's columns: %9 inode, %6 KiB, mode, %3 links, %-8 owner, %-8 group, %8 size.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.at("a1.txt").c_str(), &st), 0);
  // The widths lost in the comparison above are checked here on one complete line. The size is 6
  // because a1.txt holds "alpha" and a newline.
  char head[128];
  ::snprintf(head, sizeof head, "%9llu      ? -rw-r--r--   1 %-8u %-8u        6 Sep  9  2001 ",
             static_cast<unsigned long long>(st.st_ino), ::getuid(), ::getgid());
  EXPECT_NE(run.out.find(head + dir_.at("a1.txt") + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" " + dir_.at("link") + " -> a1.txt\n"), std::string::npos) << run.out;
}

// A helper that reports neither ids nor link targets: the tests and
// directives that read them fail before the walk; -ls shows '?'.
TEST(CliFindFallbackTest, WhatNeedsIdsOrTargetsFailsBeforeTheWalk) {
  const std::string via = std::string(kFakeHelper) + " plain";
  const std::string ids =
      " needs owners, link counts and inode numbers, which this helper does "
      "not report\n";
  const std::string targets = " needs link targets, which this helper cannot read\n";
  const std::vector<std::string> cases[] = {
      {"-user", "0"},    {"-uid", "0"},          {"-group", "0"},        {"-gid", "0"},
      {"-links", "1"},   {"-inum", "1"},         {"-lname", "x"},        {"-ilname", "x"},
      {"-printf", "%U"}, {"-printf", "%p %n\n"}, {"-printf", "%p %l\n"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words[0] + " " + words[1]);
    std::vector<std::string> args{"--via", via, "find", "/r"};
    args.insert(args.end(), words.begin(), words.end());
    CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    // The expected reason depends on the word: -lname, -ilname and %l need link targets, the other
    // cases need ids, link counts or inode numbers.
    bool target = words[0].ends_with("lname") || words[1].find("%l") != std::string::npos;
    // For -printf the message names the directive at fault, taken here as the letter after the
    // last '%': "%p %n\n" gives "-printf %n". A new case must therefore put the unsupported
    // directive last.
    std::string what = words[0] == "-printf"
                           ? "-printf %" + words[1].substr(words[1].rfind('%') + 1, 1)
                           : words[0];
    EXPECT_EQ(run.err, "peekfs: find: " + what + (target ? targets : ids));
  }
  // Unlike the directives above, -ls is not refused: the run succeeds and the unknown columns are
  // filled with '?'.
  CliRun ls = runCli({"--via", via, "find", "/r", "-ls"});
  EXPECT_EQ(ls.exitCode, 0) << ls.err;
  EXPECT_TRUE(ls.out.starts_with("        ?      ? -rw-r--r--   ? ?        ?        ")) << ls.out;
}

TEST(CliFindUsageTest, BadExpressionsAreUsageErrors) {
  // The cases cover misplaced operators and parentheses, a path after the expression, unknown
  // tests and directives, and malformed values. The names root and wheel are refused although
  // -user and -group accept numbers, and -newer refuses a relative path.
  const std::vector<std::string> cases[] = {
      {"!"},
      {"("},
      {")"},
      {"(", ")"},
      {"-name", "a", "-o"},
      {"-o", "-name", "a"},
      {"-name", "a", "-a"},
      {"-name", "a", "/etc"},
      {"-frobnicate"},
      {"-atime", "1"},
      {"-printf", "%"},
      {"-printf", "%Q"},
      {"-printf", "%a"},
      {"-perm", "u+q"},
      {"-regextype", "posix-extended", "-regex", "("},
      {"-regextype", "perl"},
      {"-newer", "relative"},
      {"-type", "f,"},
      {"-mmin", "x"},
      {"-mindepth", "-1"},
      {"-user", "root"},
      {"-group", "wheel"},
  };
  for (const auto& words : cases) {
    // The helper command exits at once with status 9, so no session can be set up. Exit status 2
    // and a message from find show that the expression is rejected without needing one.
    std::vector<std::string> args{"--via", "exit 9", "find", "/"};
    args.insert(args.end(), words.begin(), words.end());
    CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, 2) << quotedWords(words);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("peekfs: find: ")) << run.err;
  }
}

}  // namespace
}  // namespace peekfs::e2e
