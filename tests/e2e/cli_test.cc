// The peekfs binary against the real helper: outputs, errors and exit codes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

// Runs the peekfs binary on real files and checks its exit code, its output and error text, and
// what it left on disk. A test lays out a scratch directory, calls runCli and often compares whole
// strings through expectRun. Values that depend on the machine, such as ids, inodes and directory
// sizes, are read with lstat by the small functions that follow and built into the expected text.
// makeWideTree and filesBelow serve the recursive copies, one making the source and the other
// listing the result. Two tests fork and exec the binary themselves, because they must act on it
// while it is still running.
class CliTest : public ::testing::Test {
 protected:
  // a (0644), exec (4755), link -> a, sub/ (0750) holding inner
  void makeSmallTree() {
    dir_.writeFile("a", "alpha\n");
    dir_.writeFile("exec", "#!/bin/sh\n", 04755);
    dir_.makeSymlink("link", "a");
    dir_.makeDir("sub", 0750);
    dir_.writeFile("sub/inner", "inner\n");
    // Creating inner moved the modification time of sub, so it is set back last; the long listing
    // expects the fixed time on the row of sub too.
    dir_.setTime(dir_.at("sub"));
  }

  ScratchDir dir_;
};

// Both texts are compared in full, so an empty `err` also checks that nothing was reported. EXPECT
// rather than ASSERT lets one failing run show all three differences.
void expectRun(const CliRun& run, int exitCode, std::string_view out, std::string_view err) {
  EXPECT_EQ(run.exitCode, exitCode);
  EXPECT_EQ(run.out, out);
  EXPECT_EQ(run.err, err);
}

// The size of a directory depends on the file system, so it cannot be a constant in the expected
// text. If lstat fails, the test fails and the zeroed struct yields "0".
std::string sizeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return std::to_string(st.st_size);
}

// The lines `stat` adds for the ids a helper with extensions sends.
std::string idLines(const std::string& path) {
  struct stat st {};
  // lstat, since `stat` describes a link itself and not the file it points to.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return "  owner  " + std::to_string(st.st_uid) + "\n  group  " + std::to_string(st.st_gid) +
         "\n  links  " + std::to_string(st.st_nlink) + "\n  inode  " + std::to_string(st.st_ino) +
         "\n  device " + std::to_string(st.st_dev) + "\n";
}

// "<links> <owner> <group> " as ls -l shows them for `path`, padded to the
// widths of `widest` (the link count, owner and group of the widest row).
std::string idColumns(const std::string& path, const std::string& widest) {
  struct stat st {
  }, w{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(::lstat(widest.c_str(), &w), 0);
  // `width` must be at least s.size(): the subtraction is unsigned and would wrap. So `widest` has
  // to be the row with the longest link count. Owner and group are not padded, which fits while
  // the ids in all rows have equally many digits.
  auto pad = [](std::string s, size_t width) { return std::string(width - s.size(), ' ') + s; };
  return pad(std::to_string(st.st_nlink), std::to_string(w.st_nlink).size()) + " " +
         std::to_string(st.st_uid) + " " + std::to_string(st.st_gid) + " ";
}

TEST_F(CliTest, LsListsNamesAndTheLongForm) {
  makeSmallTree();
  expectRun(runCli({"ls", dir_.path()}), 0, "a\nexec\nlink\nsub\n", "");

  std::string dirSize = sizeOf(dir_.at("sub"));
  // The size column is as wide as the size of sub, which therefore needs at least the two digits
  // of exec's 10, or this subtraction wraps.
  auto pad = [&](std::string s) { return std::string(dirSize.size() - s.size(), ' ') + s; };
  std::string when = " 2001-09-09 01:46 ";
  // Link count, owner and group (numeric), and where a link points; the total
  // adds up apparent sizes in KiB, rounded up per entry.
  std::string sub = dir_.at("sub");
  // The 3 stands for a, exec and link, whose 6, 10 and 1 bytes each round up to 1 KiB. A directory
  // of 4096 bytes adds (4096 + 1023) / 1024 = 4, for a total of 7.
  std::string total = std::to_string(3 + (std::stoll(dirSize) + 1023) / 1024);
  expectRun(runCli({"ls", "-l", dir_.path()}), 0,
            "total " + total + "\n" +                                                     //
                "-rw-r--r-- " + idColumns(dir_.at("a"), sub) + pad("6") + when + "a\n" +  //
                "-rwsr-xr-x " + idColumns(dir_.at("exec"), sub) + pad("10") + when +      //
                "exec\n" +                                                                //
                "lrwxrwxrwx " + idColumns(dir_.at("link"), sub) + pad("1") + when +       //
                "link -> a\n" +                                                           //
                "drwxr-x--- " + idColumns(sub, sub) + dirSize + when + "sub\n",
            "");
}

TEST_F(CliTest, LsShowsFilesAsThemselvesAndHeadsEachDirectory) {
  makeSmallTree();
  // The last two arguments are the same directory. It is listed twice, and each heading repeats
  // the path as it was typed, trailing slash included.
  expectRun(runCli({"ls", dir_.at("a"), dir_.at("sub"), dir_.path() + "/sub/"}), 0,
            dir_.at("a") + "\n" +                       //
                "\n" + dir_.at("sub") + ":\ninner\n" +  //
                "\n" + dir_.path() + "/sub/:\ninner\n",
            "");
}

TEST_F(CliTest, StatDescribesEachPath) {
  makeSmallTree();
  // The link is not followed: its size of 1 is the length of its target "a", and it alone gets a
  // target line.
  expectRun(runCli({"stat", dir_.at("exec"), dir_.at("link")}), 0,
            dir_.at("exec") +
                "\n"
                "  type   file\n"
                "  size   10\n"
                "  mode   -rwsr-xr-x 4755\n"
                "  mtime  2001-09-09 01:46:40.123456789 +0000\n" +
                idLines(dir_.at("exec")) + dir_.at("link") +
                "\n"
                "  type   symlink\n"
                "  size   1\n"
                "  mode   lrwxrwxrwx 0777\n"
                "  mtime  2001-09-09 01:46:40.123456789 +0000\n" +
                idLines(dir_.at("link")) + "  target a\n",
            "");
}

TEST_F(CliTest, FailuresAreReportedPerPathAndTheRestGoesOn) {
  makeSmallTree();
  std::string missing = dir_.at("missing");
  // a is a regular file, so looking below it fails with ENOTDIR instead of ENOENT.
  std::string below = dir_.at("a") + "/x";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // Exit code 1 is expected even where other paths succeed. The cat case puts a missing file and a
  // directory between two readable files, whose contents must still come out in order.
  const Case cases[] = {
      {{"stat", missing, dir_.at("a")},
       dir_.at("a") +
           "\n  type   file\n  size   6\n  mode   -rw-r--r-- 0644\n"
           "  mtime  2001-09-09 01:46:40.123456789 +0000\n" +
           idLines(dir_.at("a")),
       "peekfs: " + missing + ": lstat " + missing + ": no such file or directory (ENOENT)\n"},
      {{"cat", dir_.at("a"), missing, dir_.at("sub"), dir_.at("sub/inner")},
       "alpha\ninner\n",
       "peekfs: " + missing + ": open " + missing + ": no such file or directory (ENOENT)\n" +
           "peekfs: " + dir_.at("sub") + ": path is a directory (EISDIR)\n"},
      {{"ls", below},
       "",
       "peekfs: " + below + ": lstat " + below + ": not a directory (ENOTDIR)\n"},
      {{"--container", "", "stat", dir_.path()},
       "",
       "peekfs: " + dir_.path() +
           ": helper accepts only an explicit Docker container route (EACCES)\n"},
      {{"tree", dir_.at("a")},
       "",
       "peekfs: " + dir_.at("a") + ": readdirent " + dir_.at("a") +
           ": not a directory (ENOTDIR)\n"},
  };
  for (const Case& c : cases) {
    // Reads the first two arguments, so a case needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    expectRun(runCli(c.args), 1, c.out, c.err);
  }
}

TEST(CliUsageTest, UsageErrorsExitWithTwoAndStartNoHelper) {
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"--bogus", "ls", "/"},
      {"ls", "-x", "/"},
      {"get"},
      {"get", "relative", "/tmp"},
      {"get", "relative"},
      {"du", "-q", "/"},
      {"ping", "/"},
      {"--timeout", "soon", "ls", "/"},
      {"--timeout", "0", "ls", "/"},
      {"--via"},
      // The helper is never started, so even a broken one cannot matter.
      {"--via", "exit 9", "cat"},
  };
  for (const auto& args : cases) {
    // "exit 9" would end in exit code 1 if it were started as the helper; the 2 shows that the
    // missing path of cat was noticed first.
    CliRun run = runCli(args);
    // The first case has no arguments at all, so the message prints the whole list and not an
    // element of it.
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("peekfs: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with(" --help' for more information.\n")) << run.err;
  }
}

TEST(CliUsageTest, HelpAndVersion) {
  CliRun help = runCli({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: peekfs ")) << help.out;
  EXPECT_NE(help.out.find("--via"), std::string::npos);
  // A command's help, by either spelling, from its row in the table.
  CliRun lsHelp = runCli({"help", "ls"});
  EXPECT_EQ(lsHelp.exitCode, 0);
  EXPECT_TRUE(lsHelp.out.starts_with("Usage: peekfs [OPTIONS] ls [OPTIONS] [PATH...]\n"))
      << lsHelp.out;
  EXPECT_NE(lsHelp.out.find("-l, --long"), std::string::npos) << lsHelp.out;
  // Both spellings must give the same text to the byte, so the help can be reworded without
  // touching this line.
  expectRun(runCli({"ls", "--help"}), 0, lsHelp.out, "");
  expectRun(runCli({"help"}), 0, help.out, "");
  CliRun unknown = runCli({"help", "frob"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.err,
            "peekfs: help: unknown command 'frob'\nTry 'peekfs --help' for more information.\n");
  CliRun version = runCli({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(version.out.starts_with("peekfs ")) << version.out;
}

TEST_F(CliTest, CatAndGetCopyALargeFileByteForByte) {
  // The 3 bytes past 5 MiB leave a short last piece for any power-of-two block of four bytes or
  // more, so a copy that drops or pads its tail is caught.
  std::string content = patternBytes(5 * 1024 * 1024 + 3);
  std::string remote = dir_.writeFile("big.bin", content, 0640);
  dir_.makeDir("into");

  CliRun cat = runCli({"cat", remote, dir_.writeFile("tail", "END")});
  EXPECT_EQ(cat.exitCode, 0);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of content when it fails.
  EXPECT_TRUE(cat.out == content + "END") << "cat output differs";

  // The first target is a new name; the second is an existing directory, where the copy takes the
  // name of the source and becomes into/big.bin.
  for (std::string local : {dir_.at("copy.bin"), dir_.at("into")}) {
    CliRun get = runCli({"get", remote, local});
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.out, "");
    // Not a terminal: one plain summary line, no bar.
    EXPECT_EQ(get.err.find('\r'), std::string::npos);
    EXPECT_NE(get.err.find(remote + " -> "), std::string::npos) << get.err;
  }
  for (std::string copy : {dir_.at("copy.bin"), dir_.at("into/big.bin")}) {
    EXPECT_TRUE(readLocalFile(copy) == content) << copy << " differs";
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The permission bits of the source arrive without -p being given.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  // Only the copies: no temporary file stayed behind.
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"big.bin", "copy.bin", "into", "tail"}));
  EXPECT_EQ(dir_.names("into"), std::vector<std::string>{"big.bin"});
}

TEST_F(CliTest, AFailedGetLeavesNothingBehind) {
  std::string remote = dir_.writeFile("src", "data");
  dir_.makeDir("out");
  std::string missing = dir_.at("missing");
  expectRun(runCli({"get", missing, dir_.at("out/x")}), 1, "",
            "peekfs: " + missing + ": lstat " + missing + ": no such file or directory (ENOENT)\n");
  // This failure is on the local side: get does not create the missing parent directory. After
  // both failures out must still be empty.
  std::string noDir = dir_.at("out/none/x");
  CliRun run = runCli({"get", remote, noDir});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "peekfs: " + noDir + ": cannot open directory: No such file or directory\n");
  EXPECT_TRUE(dir_.names("out").empty());
}

// As cp does: what is not a regular file is written through, links are
// followed, and only new or regular files get the temporary file and rename.
TEST_F(CliTest, GetNeverReplacesWhatIsNotARegularFile) {
  std::string content = patternBytes(300000);
  std::string remote = dir_.writeFile("src", content);
  dir_.makeDir("out");

  std::string fifo = dir_.makeFifo("out/fifo");
  std::string fromFifo;
  // Opening a fifo for reading blocks until a writer opens it, so the reader needs its own thread.
  // If get renamed a new file over the fifo instead of writing into it, the reader would wait on
  // and join() would hang. fromFifo may be looked at only after the join.
  std::thread reader([&] { fromFifo = readLocalFile(fifo); });
  CliRun run = runCli({"get", remote, fifo});
  reader.join();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(fromFifo == content);

  run = runCli({"get", remote, "/dev/null"});
  EXPECT_EQ(run.exitCode, 0);
  // 300000 / 1024 is 292.97, shown as 293.0 KiB.
  EXPECT_TRUE(run.err.starts_with(remote + " -> /dev/null: 293.0 KiB in ")) << run.err;
  struct stat st {};
  // A rename over /dev/null would succeed for a user with the rights to it, so the type of the
  // node is checked and not just the exit code.
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  std::string target = dir_.writeFile("out/target", "old");
  std::string link = dir_.makeSymlink("out/link", "target");
  // The link must stay a link while the file behind it gets the new content.
  EXPECT_EQ(runCli({"get", remote, link}).exitCode, 0);
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(readLocalFile(target) == content);

  std::string dangling = dir_.makeSymlink("out/dangling", "nowhere");
  expectRun(runCli({"get", remote, dangling}), 1, "",
            "peekfs: " + dangling + ": not writing through dangling symlink\n");

  // The list has no "nowhere", so the dangling link was not written through, and no temporary file
  // stayed either.
  EXPECT_EQ(dir_.names("out"), (std::vector<std::string>{"dangling", "fifo", "link", "target"}));
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(CliTest, GetToStandardOutputAndLongNames) {
  // 255 bytes is the longest name common Linux file systems take, so a temporary name made by
  // adding to this one would be refused.
  std::string name(255, 'n');
  std::string remote = dir_.writeFile(name, "long name\n");
  dir_.makeDir("into");
  CliRun run = runCli({"get", remote, dir_.at("into")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readLocalFile(dir_.at("into/" + name)), "long name\n");
  // With "-" the content goes to standard output and no summary line is written.
  expectRun(runCli({"get", remote, "-"}), 0, "long name\n", "");
}

TEST_F(CliTest, GetCopiesSeveralSourcesAndWholeTrees) {
  makeSmallTree();  // a, exec, link -> a, sub/inner
  dir_.makeFifo("sub/fifo");
  // The fifo is a new entry in sub and moved its time again; the check of the copied time below
  // needs the fixed one.
  dir_.setTime(dir_.at("sub"));
  std::string src = dir_.path();
  ScratchDir out;
  std::string copy = out.at("copy");
  // copy does not exist yet, so it becomes the copy of src itself. With an existing directory the
  // tree would land one level lower, as into/src does in a later test.
  CliRun run = runCli({"get", "-r", "-p", "-q", src, copy});
  EXPECT_EQ(run.exitCode, 0);
  // -q drops the summary but not this notice, and a skipped special file does not make the run
  // fail.
  EXPECT_EQ(run.err, "peekfs: get: skipping special file " + src + "/sub/fifo\n");
  EXPECT_EQ(out.names("copy"), (std::vector<std::string>{"a", "exec", "link", "sub"}));
  EXPECT_EQ(std::filesystem::read_symlink(out.at("copy/link")), "a");
  EXPECT_EQ(readLocalFile(out.at("copy/sub/inner")), "inner\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.at("copy/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // -p: modes and times kept
  // Compared in nanoseconds, so a copy that kept only whole seconds would fail. The directory is
  // the harder case: writing inner into it changes its time, so get has to set that time
  // afterwards.
  EXPECT_EQ(st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec, ScratchDir::kFixedTime);
  ASSERT_EQ(::stat(out.at("copy/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec, ScratchDir::kFixedTime);

  // Several files into a directory; -n keeps what is there.
  out.makeDir("into");
  out.writeFile("into/a", "old");
  // A file kept because of -n is no failure: the exit code stays 0 and the other source is still
  // copied.
  run = runCli({"get", "-n", dir_.at("a"), dir_.at("sub/inner"), out.at("into")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readLocalFile(out.at("into/a")), "old");
  EXPECT_EQ(readLocalFile(out.at("into/inner")), "inner\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case failures[] = {
      {{"get", dir_.at("a"), dir_.at("exec"), out.at("into/a")},
       "peekfs: get: target " + out.at("into/a") + " is not a directory\n"},
      {{"get", dir_.at("sub"), out.at("into")},
       "peekfs: get: -r not given; omitting directory " + dir_.at("sub") + "\n"},
  };
  for (const Case& c : failures) expectRun(runCli(c.args), 1, "", c.err);
  // Neither refused command added anything to the directory.
  EXPECT_EQ(out.names("into"), (std::vector<std::string>{"a", "inner"}));
}

// Every regular file under `copy`, by its path below it; fails the test on a
// temporary file left behind.
std::vector<std::string> filesBelow(const std::string& copy) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(copy)) {
    // Cuts off `copy` and one slash, so `copy` must be given without a slash at its end.
    std::string rel = e.path().string().substr(copy.size() + 1);
    EXPECT_EQ(e.path().filename().string().find(".peekfs"), std::string::npos) << rel;
    // symlink_status() does not follow links, so a link to a regular file is left out of the list.
    if (std::filesystem::is_regular_file(e.symlink_status())) out.push_back(rel);
  }
  // Directory iteration has no fixed order; callers compare the list with a sorted one.
  std::sort(out.begin(), out.end());
  return out;
}

// A tree of `files` files over three levels, of many sizes (some empty, one
// of several MiB), with a link (copied as one) and a fifo (skipped).
void makeWideTree(const ScratchDir& dir, int files, size_t largest) {
  dir.makeDir("src");
  for (const char* d : {"src/d1", "src/d1/d2", "src/d3"}) dir.makeDir(d);
  const char* dirs[] = {"src", "src/d1", "src/d1/d2", "src/d3"};
  for (int i = 0; i < files; ++i) {
    // Every third file is empty, apart from f5, which gets `largest`. For example f1 has 7919 * 1
    // bytes, f2 has 15838 * 2 = 31676, and f19 wraps to 150461 - 150000 = 461. `files` must be
    // above 5 for the large file to exist.
    size_t size = i == 5 ? largest : static_cast<size_t>(i * 7919 % 150000) * (i % 3);
    // File i goes to directory i % 4, so f1, f5 and f9 lie in src/d1. The seed differs per file,
    // so contents swapped between two files are noticed.
    dir.writeFile(std::string(dirs[i % 4]) + "/f" + std::to_string(i),
                  patternBytes(size, static_cast<uint32_t>(i + 1)));
  }
  dir.makeSymlink("src/d1/link", "f1");
  dir.makeFifo("src/d3/fifo");
}

TEST_F(CliTest, RecursiveGetCopiesManyFilesAtOnceAndGoesOnPastFailures) {
  makeWideTree(dir_, 160, 3 * 1024 * 1024 + 17);
  std::string src = dir_.at("src");
  // Mid-way failures on our side: a file where a directory goes, a directory
  // where a file goes.
  ScratchDir out;
  // f9 is a file in the source, and into/src/d1/f9 is made a directory here. The next line puts a
  // file where the source has the directory d3.
  for (const char* d : {"into", "into/src", "into/src/d1", "into/src/d1/f9"}) out.makeDir(d);
  out.writeFile("into/src/d3", "in the way");
  CliRun run = runCli({"get", "-r", "-q", src, out.at("into")});
  EXPECT_EQ(run.exitCode, 1);
  // Files are copied at the same time, so the order of the messages is not fixed; the lines are
  // sorted before the comparison. The fifo in d3 brings no message, because that directory is
  // given up as a whole.
  std::vector<std::string> err;
  for (size_t at = 0, end; (end = run.err.find('\n', at)) != std::string::npos; at = end + 1) {
    err.push_back(run.err.substr(at, end - at));
  }
  std::sort(err.begin(), err.end());
  EXPECT_EQ(err, (std::vector<std::string>{
                     "peekfs: " + out.at("into/src/d1/f9") + ": is a directory",
                     "peekfs: " + out.at("into/src/d3") +
                         ": cannot overwrite non-directory with directory",
                 }))
      << run.err;
  // Of the 160 files, the 40 in d3 and the one blocked by a directory are not expected. That
  // leaves 119, and with the file in the way the list has 120 entries.
  std::vector<std::string> want{"d3"};  // the file in the way
  for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
    std::string rel = e.path().string().substr(src.size() + 1);
    bool file = std::filesystem::is_regular_file(e.symlink_status());
    if (file && !rel.starts_with("d3/") && rel != "d1/f9") want.push_back(rel);
  }
  std::sort(want.begin(), want.end());
  ASSERT_EQ(filesBelow(out.at("into/src")), want);
  for (const std::string& rel : want) {
    // In the source d3 is a directory, so there is no content to compare with; the last line
    // checks this file instead.
    if (rel == "d3") continue;
    EXPECT_TRUE(readLocalFile(out.at("into/src/" + rel)) == readLocalFile(src + "/" + rel)) << rel;
  }
  EXPECT_TRUE(std::filesystem::is_empty(out.at("into/src/d1/f9")));
  EXPECT_EQ(readLocalFile(out.at("into/src/d3")), "in the way");
}

// Whenever the signal comes, what the copy holds afterwards are whole files
// under their names and nothing else.
TEST_F(CliTest, AnInterruptedRecursiveGetLeavesOnlyWholeFiles) {
  // The 32 MiB file makes it likely that the signal arrives while something is still being copied.
  makeWideTree(dir_, 200, 32 * 1024 * 1024);
  ScratchDir out;
  std::string copy = out.at("copy");
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup2 clears close-on-exec on the new descriptors, so these three stay open across exec while
    // the original is closed.
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    ::signal(SIGINT, SIG_DFL);  // a shell starts background jobs with it ignored
    ::execl(kCli, kCli, "get", "-r", dir_.at("src").c_str(), copy.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(121);
  }
  // Directories are made before any file is copied.
  int status = 0;
  // Stays 0 while the child runs. The loop ends when the directory appears or the child has ended;
  // in the second case waitpid has already collected it, and another signal or wait for that pid
  // would be wrong.
  pid_t ended = 0;
  while (::access(out.at("copy/d1/d2").c_str(), F_OK) != 0 &&
         (ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
    ::usleep(1000);
  }
  if (ended == 0) {
    ::kill(pid, SIGINT);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  // The copy may have finished before the signal. Otherwise the process must die of SIGINT itself;
  // an ordinary exit with an error code is not accepted.
  EXPECT_TRUE(WIFEXITED(status) ? WEXITSTATUS(status) == 0 : WTERMSIG(status) == SIGINT) << status;
  // Fewer files than in the source are fine, but a file under its final name must be complete.
  // filesBelow also fails the test for a leftover temporary name.
  for (const std::string& rel : filesBelow(copy)) {
    EXPECT_TRUE(readLocalFile(copy + "/" + rel) == readLocalFile(dir_.at("src/" + rel))) << rel;
  }
}

TEST_F(CliTest, GetCopiesIntoTheWorkingDirectoryWithoutALocalPath) {
  makeSmallTree();
  ScratchDir here;
  // The working directory belongs to the whole test process and is inherited by the binary. It is
  // put back before the checks, and before `here` goes away.
  std::string was = std::filesystem::current_path();
  std::filesystem::current_path(here.path());
  CliRun file = runCli({"get", "-q", dir_.at("a")});
  CliRun tree = runCli({"get", "-r", "-q", dir_.at("sub")});
  std::filesystem::current_path(was);
  expectRun(file, 0, "", "");
  expectRun(tree, 0, "", "");
  EXPECT_EQ(here.names(), (std::vector<std::string>{"a", "sub"}));
  EXPECT_EQ(readLocalFile(here.at("a")), "alpha\n");
  EXPECT_EQ(readLocalFile(here.at("sub/inner")), "inner\n");
}

TEST_F(CliTest, AClosedStandardOutputIsAWriteError) {
  std::string file = dir_.writeFile("f", "data");
  // The binary starts without descriptor 1, so its output is lost; that must end in exit code 1
  // and not pass as success.
  expectRun(runCli({"cat", file}, Stdout::kClosed), 1, "",
            "peekfs: write error: Bad file descriptor\n");
}

TEST_F(CliTest, TreeDrawsTheHierarchyWithoutFollowingLinks) {
  makeSmallTree();
  dir_.makeDir("sub/deeper");
  dir_.writeFile("sub/deeper/leaf", "");
  dir_.makeSymlink("uplink", ".");  // followed, it would never end
  // The starting directory is not counted: the two directories are sub and deeper. Links count as
  // files, which makes six with a, exec, link, leaf, inner and uplink.
  expectRun(runCli({"tree", dir_.path()}), 0,
            dir_.path() +
                "\n"
                "├── a\n"
                "├── exec\n"
                "├── link\n"
                "├── sub\n"
                "│   ├── deeper\n"
                "│   │   └── leaf\n"
                "│   └── inner\n"
                "└── uplink\n"
                "\n"
                "2 directories, 6 files\n",
            "");
}

TEST_F(CliTest, TreeListsMoreDirectoriesThanOneListTakes) {
  for (int i = 0; i < 150; ++i) {
    // Starting at 1000 gives every name four digits, so the order by name is also the order by
    // number and d1149 comes last.
    std::string d = std::string("d").append(std::to_string(1000 + i));
    dir_.makeDir(d);
    dir_.writeFile(d + "/f", "");
  }
  // The extra directory makes the last listing unlike the others. Were the listings of late
  // directories dropped or mixed up, the end of the output and the count of 150 + 1 directories
  // would not match.
  dir_.makeDir("d1149/extra");
  CliRun run = runCli({"tree", dir_.path()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(
      run.out.ends_with("└── d1149\n    ├── extra\n    └── f\n\n151 directories, 150 files\n"))
      << run.out;
}

TEST_F(CliTest, ViaRunsTheHelperThroughTheShell) {
  std::string file = dir_.writeFile("f", "through the shell\n");
  expectRun(runCli({"--via", std::string("exec ") + kHelper, "cat", file}), 0,
            "through the shell\n", "");
  // The route options reach the helper.
  expectRun(runCli({"--via", kHelper, "--node", "n1", "--env", "prod", "--container", "web", "cat",
                    file}),
            0, "through the shell\n", "");
  // The shell's own complaint is thrown away, so the whole error text can be compared. 127 is the
  // shell's status for a command it cannot find.
  expectRun(runCli({"--via", "exec /nonexistent/peekfs-helper 2>/dev/null", "ping"}), 1, "",
            "peekfs: cannot start the helper 'exec /nonexistent/peekfs-helper 2>/dev/null' "
            "(exit status 127)\n"
            "peekfs: the command given with --via must start a peekfs-helper with its standard "
            "input and output connected\n");
  // Whether writing HELLO or reading its reply notices first, the outcome is one.
  for (std::string via : {"head -c 1 >/dev/null; exit 3", "exit 3"}) {
    // One command takes a byte of the request before it leaves, the other reads nothing. Status 3
    // is reported as a closed connection, unlike the 127 above, which means that no helper
    // started.
    expectRun(runCli({"--via", via, "ls", "/"}), 1, "",
              "peekfs: helper: the helper closed the connection (helper exited with status 3)\n");
  }
  // sleep keeps the pipes open and sends nothing, so only the time limit of 0.2 seconds can end
  // this run early.
  expectRun(runCli({"--timeout", "0.2", "--via", "exec sleep 10", "ls", "/"}), 1, "",
            "peekfs: helper: no reply from the helper in time\n");
}

TEST_F(CliTest, OutputToAClosedPipeEndsQuietly) {
  // 8 MiB is far more than a pipe holds, so cat is still writing when the reader goes away.
  std::string big = dir_.writeFile("big", patternBytes(8 * 1024 * 1024));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  int err = ::open(dir_.at("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The child must close its copy of the read end before exec. If it kept one, the pipe would
  // still have a reader, and cat would block on the full pipe instead of getting SIGPIPE.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::close(out[0]);
    ::execl(kCli, kCli, "cat", big.c_str(), static_cast<char*>(nullptr));
    ::_exit(121);
  }
  ::close(out[1]);
  char first[10];
  // Waits for the first bytes, so the pipe is closed only after the output has begun.
  EXPECT_EQ(::read(out[0], first, sizeof first), static_cast<ssize_t>(sizeof first));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(err);
  // Death by SIGPIPE is what a shell pipeline expects; a normal exit, including the 121 of a
  // failed exec, fails here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  EXPECT_EQ(readLocalFile(dir_.at("err")), "");
}

}  // namespace
}  // namespace peekfs::e2e
