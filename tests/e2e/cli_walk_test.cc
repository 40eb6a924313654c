// find and du against the real helper, side by side with find(1) and du(1)
// run locally on the same tree.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

class CliWalkTest : public ::testing::Test {
 protected:
  // Three levels with files of several sizes, a link, a fifo, an empty
  // directory, names in both cases, and one file written today.
  void SetUp() override {
    dir_.writeFile("a.txt", "alpha\n");
    dir_.writeFile("B.TXT", std::string(3000, 'b'));
    dir_.makeSymlink("link", "a.txt");
    dir_.makeFifo("fifo");
    dir_.makeDir("empty");
    dir_.makeDir("sub", 0750);
    dir_.writeFile("sub/big.bin", std::string(5000, 'x'));
    dir_.writeFile("sub/zero", "");
    dir_.makeDir("sub/deeper");
    dir_.writeFile("sub/deeper/c.txt", std::string(70000, 'c'));
    dir_.makeDir("sub/deeper/last");
    for (const char* d : {"empty", "sub", "sub/deeper", "sub/deeper/last", ""}) {
      ScratchDir::setTime(dir_.at(d));
    }
    // Written now: the one file that -mtime -1 and -newer-than find.
    std::string fresh = dir_.at("sub/deeper/fresh");
    shell("echo new > '" + fresh + "'");
  }

  ScratchDir dir_;
};

TEST_F(CliWalkTest, FindMatchesFindOnTheSameTree) {
  const std::vector<std::string> cases[] = {
      {},
      {"-name", "*.txt"},
      {"-iname", "*.txt"},
      {"-name", "*.txt", "-type", "f", "-maxdepth", "1"},
      {"-type", "d"},
      {"-type", "l"},
      {"-size", "+4k"},
      {"-size", "-1k"},
      {"-size", "5000c"},
      {"-size", "+1M"},
      {"-size", "10"},
      {"-maxdepth", "0"},
      {"-maxdepth", "2", "-type", "f"},
      {"-mtime", "-1"},
      {"-mtime", "+3000", "-type", "f"},
  };
  for (const auto& tests : cases) {
    SCOPED_TRACE(quotedWords(tests));
    std::vector<std::string> args{"find", dir_.path()};
    args.insert(args.end(), tests.begin(), tests.end());
    CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // find(1) puts -maxdepth first; it changes nothing else here.
    std::string local = "find '" + dir_.path() + "'" + quotedWords(tests);
    EXPECT_EQ(sortedRecords(run.out), sortedRecords(shell(local)));
  }
  // -type o: the fifo; -newer-than: what find -newermt gives.
  CliRun other = runCli({"find", dir_.path(), "-type", "o"});
  EXPECT_EQ(other.out, dir_.at("fifo") + "\n");
  CliRun newer = runCli({"find", dir_.path(), "-newer-than", "2010-01-01 00:00"});
  EXPECT_EQ(sortedRecords(newer.out),
            sortedRecords(shell("find '" + dir_.path() + "' -newermt '2010-01-01 00:00'")));
}

TEST_F(CliWalkTest, FindWalksDepthFirstAndPrint0KeepsOddNames) {
  dir_.writeFile("sub/two\nlines", "");
  CliRun run = runCli({"find", dir_.at("sub"), "-print0"});
  EXPECT_EQ(run.exitCode, 0);
  std::string s = dir_.at("sub");
  std::vector<std::string> want = {s,
                                   s + "/big.bin",
                                   s + "/deeper",
                                   s + "/deeper/c.txt",
                                   s + "/deeper/fresh",
                                   s + "/deeper/last",
                                   s + "/two\nlines",
                                   s + "/zero"};
  std::string joined;
  for (const std::string& p : want) joined += p + '\0';
  EXPECT_EQ(run.out, joined);
}

TEST_F(CliWalkTest, FindReportsWhatItCannotReadAndGoesOn) {
  // Root reads every directory; others meet one they cannot list.
  bool locked = ::geteuid() != 0;
  if (locked) dir_.makeDir("sub/locked", 0);
  std::string missing = dir_.at("missing");
  CliRun run = runCli({"find", missing, dir_.at("sub"), "-name", "c.txt"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, dir_.at("sub/deeper/c.txt") + "\n");
  std::string err =
      "peekfs: " + missing + ": lstat " + missing + ": no such file or directory (ENOENT)\n";
  std::string lockedPath = dir_.at("sub/locked");
  if (locked) {
    err += "peekfs: " + lockedPath + ": open " + lockedPath + ": permission denied (EACCES)\n";
  }
  EXPECT_EQ(run.err, err);
}

TEST_F(CliWalkTest, DuMatchesDuOnTheSameTree) {
  struct Case {
    std::vector<std::string> ours;
    std::string theirs;
  };
  const Case cases[] = {
      {{"-b"}, "du -b"},
      {{}, "du --apparent-size"},
      {{"--apparent-size"}, "du --apparent-size"},
      {{"-h"}, "du -h --apparent-size"},
      {{"-sb"}, "du -sb"},
      {{"-b", "-d", "1"}, "du -b -d 1"},
      {{"-d0", "-h"}, "du -h --apparent-size -d 0"},
      {{"-a", "-b"}, "du -a -b"},
      {{"-a", "-d", "1", "-b"}, "du -a -d 1 -b"},
      {{"-c", "-h"}, "du -c -h --apparent-size"},
      {{"-b", "-k"}, "du -b -k"},
      {{"-sck"}, "du -sck --apparent-size"},
  };
  // A file operand outside the tree: du(1) would not count a file twice.
  ScratchDir elsewhere;
  std::string file = elsewhere.writeFile("lone", std::string(5000, 'l'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theirs);
    std::vector<std::string> args{"du"};
    args.insert(args.end(), c.ours.begin(), c.ours.end());
    args.insert(args.end(), {dir_.path(), file});
    CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // du(1) also lists each directory after those it holds, in its own order.
    std::string local = c.theirs + " '" + dir_.path() + "' '" + file + "'";
    EXPECT_EQ(sortedRecords(run.out), sortedRecords(shell(local)));
    bool total = std::any_of(c.ours.begin(), c.ours.end(),
                             [](const std::string& f) { return f.find('c') != std::string::npos; });
    std::string last = total ? "total" : file;
    EXPECT_TRUE(run.out.ends_with("\t" + last + "\n")) << run.out;
  }
}

TEST_F(CliWalkTest, JsonLinesDescribeEachEntryAndEachFailure) {
  std::string missing = dir_.at("nope");
  CliRun run = runCli({"find", dir_.path(), missing, "-name", "a.txt", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.at("a.txt").c_str(), &st), 0);
  // Operands in the order given, as find(1) takes them; the ids as the helper reports them.
  EXPECT_EQ(run.out,
            R"({"dev":)" + std::to_string(st.st_dev) + R"(,"gid":)" + std::to_string(st.st_gid) +
                R"(,"ino":)" + std::to_string(st.st_ino) +
                R"(,"invalid_utf8":false,"mode":420,"mode_string":"-rw-r--r--",)"
                R"("mtime":"2001-09-09T01:46:40.123456789Z","mtime_ns":1000000000123456789,)"
                R"("mtime_s":1000000000,"name":"a.txt","nlink":1,"path":")" +
                dir_.at("a.txt") + R"(","size":6,"st_mode":33188,"type":"file","uid":)" +
                std::to_string(st.st_uid) + "}\n" + R"({"errno":"ENOENT","error":"lstat )" +
                missing + R"(: no such file or directory","path":")" + missing + "\"}\n");
  // A name that is not UTF-8 arrives with U+FFFD in it, and is flagged.
  dir_.writeFile("sub/bad\xff", "");
  CliRun bad = runCli({"find", dir_.at("sub"), "-name", "bad*", "--json"});
  EXPECT_NE(bad.out.find(R"("invalid_utf8":true)"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("bad\xEF\xBF\xBD\""), std::string::npos) << bad.out;

  CliRun du = runCli({"du", "-s", dir_.at("sub/deeper/last"), "--json"});
  EXPECT_EQ(du.exitCode, 0);
  EXPECT_TRUE(du.out.find(R"("total_size":)") != std::string::npos) << du.out;
  EXPECT_TRUE(du.out.find(R"("type":"directory")") != std::string::npos) << du.out;
  // Every line is one object that jq reads.
  std::string all = shell("printf '%s' '" + run.out + du.out + "' | jq -c 'keys|length'");
  EXPECT_EQ(all, "16\n3\n17\n");
  // The times and modes that survive jq: the text and whole seconds, POSIX st_mode.
  EXPECT_EQ(
      shell("printf '%s' '" + run.out +
            "' | jq -r 'select(.name == \"a.txt\") | \"\\(.mtime) \\(.mtime_s) \\(.st_mode)\"'"),
      "2001-09-09T01:46:40.123456789Z 1000000000 33188\n");
}

// Every command's JSON lines carry the ids and a link's target where the
// helper reports them, and leave them out where it does not.
TEST_F(CliWalkTest, JsonLinesCarryIdsAndLinkTargets) {
  dir_.makeSymlink("sub/odd", "../a.txt\xff");
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.at("link").c_str(), &st), 0);
  const std::vector<std::string> commands[] = {
      {"ls", "--json", dir_.path()},
      {"stat", "--json", dir_.at("link"), dir_.at("sub/odd")},
      {"find", dir_.path(), "-type", "l", "-json"},
      {"tree", "--json", dir_.path()},
  };
  const std::string query =
      "select(.type == \"symlink\") | \"\\(.name) \\(.target) \\(.ino) \\(.nlink) "
      "\\(.uid) \\(.gid) \\(.dev)\"";
  std::string ids = " " + std::to_string(st.st_ino) + " 1 " + std::to_string(st.st_uid) + " " +
                    std::to_string(st.st_gid) + " " + std::to_string(st.st_dev);
  struct stat odd {};
  ASSERT_EQ(::lstat(dir_.at("sub/odd").c_str(), &odd), 0);
  std::string oddIds = " " + std::to_string(odd.st_ino) + " 1 " + std::to_string(odd.st_uid) + " " +
                       std::to_string(odd.st_gid) + " " + std::to_string(odd.st_dev);
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    CliRun run = runCli(command);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string shown = shell("printf '%s' '" + run.out + "' | jq -r '" + query + "' | sort");
    // ls lists one level; the others see the link below too. A target that
    // is not UTF-8 shows U+FFFD, as names do.
    std::string want = "link a.txt" + ids + "\n";
    if (command[0] != "ls") want += "odd ../a.txt\xEF\xBF\xBD" + oddIds + "\n";
    EXPECT_EQ(shown, want);
  }
  // A helper that reports neither: the members are not there.
  CliRun plain = runCli({"--via", std::string(kFakeHelper) + " old", "ls", "--json", "/r"});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(shell("printf '%s' '" + plain.out + "' | jq -c 'keys|length'"), "11\n11\n11\n");
}

TEST_F(CliWalkTest, LsMatchesLsOnTheSameTree) {
  dir_.writeFile(".hidden", "");
  dir_.writeFile("sub/.dot", "..");
  const std::vector<std::string> cases[] = {
      {}, {"-A"}, {"-a", "-R"}, {"-R"}, {"-r"}, {"-S"}, {"-St"}, {"-tr"}, {"-1"}, {"-d"}, {"-dR"},
  };
  std::string link = dir_.at("link");
  std::string sub = dir_.at("sub");
  for (const auto& flags : cases) {
    SCOPED_TRACE(quotedWords(flags));
    // ls -a would add . and .., which the helper never lists: compare with -A.
    std::vector<std::string> theirs = flags;
    for (std::string& f : theirs) {
      if (f == "-a") f = "-A";
    }
    std::vector<std::string> args{"ls"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {dir_.at("a.txt"), sub, dir_.path(), link});
    CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    std::string local = "LC_ALL=C ls" + quotedWords(theirs) + " '" + dir_.at("a.txt") + "' '" +
                        sub + "' '" + dir_.path() + "' '" + link + "'";
    EXPECT_EQ(run.out, shell(local));
  }
  // A link is shown as itself with -l, with where it points; a relative
  // path is a usage error.
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  CliRun longLink = runCli({"ls", "-l", link});
  EXPECT_EQ(longLink.out, "lrwxrwxrwx 1 " + std::to_string(st.st_uid) + " " +
                              std::to_string(st.st_gid) + " 5 2001-09-09 01:46 " + link +
                              " -> a.txt\n");
  CliRun relative = runCli({"ls", "sub"});
  EXPECT_EQ(relative.exitCode, 2);
  EXPECT_EQ(relative.err,
            "peekfs: ls: 'sub' is not an absolute path; paths are absolute on the remote side\n"
            "Try 'peekfs ls --help' for more information.\n");
}

TEST_F(CliWalkTest, TreeLevelsSizesAndCounts) {
  std::string s = dir_.at("sub");
  // Hidden, as tree(1) hides them, unless -a: a file, and a directory whose
  // contents are not counted either.
  dir_.writeFile("sub/.dot", "");
  dir_.makeDir("sub/.hidden");
  dir_.writeFile("sub/.hidden/inside", "");
  std::string d = dir_.at("sub/deeper");
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  };
  const Case cases[] = {
      {{"-a", "-L", "1"},
       s + "\n├── .dot\n├── .hidden\n├── big.bin\n├── deeper\n└── zero\n"
           "\n2 directories, 3 files\n"},
      {{"-a", "-d"}, s + "\n├── .hidden\n└── deeper\n    └── last\n\n3 directories\n"},
      // Several PATHs: one tree after the other, one count.
      {{"-L", "1", d},
       s + "\n├── big.bin\n├── deeper\n└── zero\n" + d +
           "\n├── c.txt\n├── fresh\n└── last\n\n2 directories, 4 files\n"},
      {{},
       s + "\n├── big.bin\n├── deeper\n│   ├── c.txt\n│   ├── fresh\n│   └── last\n└── zero\n"
           "\n2 directories, 4 files\n"},
      {{"-L", "1", "-s"},
       s + "\n├── [       5000]  big.bin\n├── [       4096]  deeper\n"
           "└── [          0]  zero\n\n1 directory, 2 files\n"},
      {{"-d"}, s + "\n└── deeper\n    └── last\n\n2 directories\n"},
      {{"-h", "-L1"},
       s + "\n├── [4.9K]  big.bin\n├── [4.0K]  deeper\n└── [   0]  zero\n"
           "\n1 directory, 2 files\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quotedWords(c.flags));
    std::vector<std::string> args{"tree", s};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, c.out);
  }
  CliRun json = runCli({"tree", "--json", "-L", "1", s});
  EXPECT_EQ(shell("printf '%s' '" + json.out + "' | jq -r .name"), "big.bin\ndeeper\nzero\n");
}

// A directory that holds a mount point of another file system, or "".
std::string directoryWithAMountPoint() {
  for (const char* dir : {"/dev", "/run", "/sys"}) {
    struct stat parent {};
    if (::lstat(dir, &parent) != 0) continue;
    for (const std::string& child : sortedRecords(shell("ls -A '" + std::string(dir) + "'"))) {
      struct stat st {};
      std::string path = std::string(dir) + "/" + child;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev != parent.st_dev) {
        return dir;
      }
    }
  }
  return "";
}

// du -x and find -xdev stay on the operand's file system as du(1) and
// find(1) do; a helper that reports no device numbers cannot tell, and the
// command says so instead of crossing silently.
TEST(CliOneFileSystemTest, DuAndFindStayOnTheOperandsFileSystem) {
  std::string dir = directoryWithAMountPoint();
  if (dir.empty()) GTEST_SKIP() << "no mount point below /dev, /run or /sys to stop at";
  struct Case {
    std::vector<std::string> ours;
    std::string theirs;
  };
  const Case cases[] = {
      {{"du", "-x", "-a", "-b", dir}, "du -x -a -b " + dir},
      {{"du", "-xs", "-b", dir}, "du -xs -b " + dir},
      {{"find", dir, "-xdev"}, "find " + dir + " -xdev"},
      {{"find", dir, "-mount", "-type", "d"}, "find " + dir + " -mount -type d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theirs);
    CliRun run = runCli(c.ours);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(sortedRecords(run.out), sortedRecords(shell(c.theirs + " 2>/dev/null || true")));
  }

  std::string old = std::string(kFakeHelper) + " old";
  for (const auto& [args, message] :
       {std::pair<std::vector<std::string>, std::string>{{"du", "-x", "/r"}, "du: -x"},
        {{"find", "/r", "-xdev"}, "find: -xdev"}}) {
    std::vector<std::string> words{"--via", old};
    words.insert(words.end(), args.begin(), args.end());
    CliRun run = runCli(words);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "peekfs: " + message + " needs device numbers, which this helper does not report\n");
  }
}

TEST(CliWalkUsageTest, BadValuesAndRelativePathsAreUsageErrors) {
  const std::vector<std::string> cases[] = {
      {"find", "etc"},
      {"find", "/", "-type", "x"},
      {"find", "/", "-size", "1Q"},
      {"find", "/", "-mtime", "soon"},
      {"find", "/", "-maxdepth", "-1"},
      {"find", "/", "-newer-than", "yesterday"},
      {"find", "/", "-name"},
      {"du", "-d", "x", "/"},
      {"du", "tmp"},
      {"du", "-s", "-d", "2", "/"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> words{"--via", "exit 9"};
    words.insert(words.end(), args.begin(), args.end());
    CliRun run = runCli(words);
    EXPECT_EQ(run.exitCode, 2) << quotedWords(args);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("peekfs: " + args[0] + ": ")) << run.err;
  }
  CliRun relative = runCli({"find", "etc"});
  EXPECT_EQ(relative.err,
            "peekfs: find: 'etc' is not an absolute path; paths are absolute on the remote side\n"
            "Try 'peekfs find --help' for more information.\n");
}

}  // namespace
}  // namespace peekfs::e2e
