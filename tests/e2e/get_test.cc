// get against what a destination can hold and a source can be: operands
// that end in "." or "..", links in the destination (there before, or
// swapped in during the copy), existing files, dates past 2262, directories
// that cannot be searched, and an endless tree.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

// Every entry below `root` by its path under it: a file's content, "->" and
// a link's target, or "/" for a directory.
std::map<std::string, std::string> contentsBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = e.path().string().substr(root.size());
    if (e.is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = readLocalFile(e.path().string());
    }
  }
  return out;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

int64_t mtimeOf(const std::string& path) {
  struct stat st = statOf(path);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void runShell(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// 2300-01-01 00:00:00 UTC, and the latest time 64 bits of nanoseconds hold.
constexpr time_t k2300 = 10413792000;
constexpr int64_t kLatestNs = INT64_MAX;

class GetTest : public ::testing::Test {
 protected:
  // src/a/b/f, src/a/g (4755), src/a/.hidden, src/future (dated 2300);
  // local: dest/ (empty) and outside/victim (0600), which no copy may touch.
  void SetUp() override {
    remote_.makeDir("src");
    remote_.makeDir("src/a");
    remote_.makeDir("src/a/b");
    remote_.writeFile("src/a/b/f", "f\n");
    remote_.writeFile("src/a/g", "g\n", 04755);
    remote_.writeFile("src/a/.hidden", "h\n");
    std::string future = remote_.writeFile("src/future", "later\n");
    const timespec times[] = {{0, UTIME_OMIT}, {k2300, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, future.c_str(), times, 0), 0);
    local_.makeDir("dest");
    local_.makeDir("outside");
    local_.writeFile("outside/victim", "victim\n", 0600);
  }

  std::string src(std::string_view rel = "") const { return remote_.at("src/" + std::string(rel)); }
  std::string dest(std::string_view rel = "") const {
    return local_.at("dest/" + std::string(rel));
  }

  ScratchDir remote_;
  ScratchDir local_;
};

// With the same operands, what get -r makes is what cp -r makes, and nothing
// lands beside the destination.
TEST_F(GetTest, OperandsEndingInDotsAndSlashesCopyAsCpDoes) {
  const std::vector<std::string> operands = {
      src("a/b/.."), src("a/."), src("a/"), src("a/b/../"), src("a//"),
  };
  for (const std::string& operand : operands) {
    for (bool existing : {true, false}) {
      SCOPED_TRACE(operand + (existing ? " into an existing directory" : " to a new name"));
      ScratchDir ours, theirs;
      ours.makeDir("sibling");
      theirs.makeDir("sibling");
      if (existing) {
        ours.makeDir("copy");
        theirs.makeDir("copy");
      }
      std::string target = existing ? "copy/" : "copy";
      CliRun run = runCli({"get", "-r", "-q", operand, ours.at(target)});
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.err, "");
      runShell("cp -r '" + operand + "' '" + theirs.at(target) + "'");
      EXPECT_EQ(contentsBelow(ours.path()), contentsBelow(theirs.path()));
    }
  }
}

TEST_F(GetTest, DestinationCases) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
    std::function<void()> check;
  };
  ino_t victimInode = statOf(local_.at("outside/victim")).st_ino;
  auto victimUntouched = [&] {
    EXPECT_EQ(readLocalFile(local_.at("outside/victim")), "victim\n");
    EXPECT_EQ(local_.names("outside"), std::vector<std::string>{"victim"});
  };
  const Case cases[] = {
      {"a link to a directory where a directory goes",
       [&] { local_.makeSymlink("dest/a", local_.at("outside")); },
       {"get", "-r", "-q", src("a"), dest()},
       1,
       "peekfs: " + dest("a") + ": cannot overwrite non-directory with directory\n",
       victimUntouched},
      {"a link to a file where a file goes",
       [&] {
         local_.makeDir("dest/a");
         local_.makeSymlink("dest/a/g", local_.at("outside/victim"));
       },
       {"get", "-r", "-q", src("a"), dest()},
       1,
       "peekfs: " + dest("a/g") + ": not writing through a symbolic link\n",
       [&] {
         victimUntouched();
         EXPECT_EQ(readLocalFile(dest("a/b/f")), "f\n");
       }},
      {"an existing file keeps its mode and inode",
       [&] { local_.writeFile("dest/g", "old content\n", 0600); },
       {"get", "-q", src("a/g"), dest("g")},
       0,
       "",
       [&] {
         EXPECT_EQ(readLocalFile(dest("g")), "g\n");
         EXPECT_EQ(statOf(dest("g")).st_mode & 07777, 0600u);
       }},
      {"a link the user named to an existing file",
       [&] { local_.makeSymlink("dest/link", local_.at("outside/victim")); },
       {"get", "-q", src("a/g"), dest("link")},
       0,
       "",
       [&] {
         EXPECT_EQ(readLocalFile(local_.at("outside/victim")), "g\n");
         struct stat st = statOf(local_.at("outside/victim"));
         EXPECT_EQ(st.st_ino, victimInode);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
         EXPECT_TRUE(S_ISLNK(statOf(dest("link")).st_mode));
       }},
      {"-p keeps the set-user-id bit",
       [] {},
       {"get", "-q", "-p", src("a/g"), dest("g")},
       0,
       "",
       [&] { EXPECT_EQ(statOf(dest("g")).st_mode & 07777, 04755u); }},
      {"-n says what it left alone",
       [&] { local_.writeFile("dest/g", "old\n"); },
       {"get", "-n", src("a/g"), dest("g")},
       0,
       src("a/g") + " -> " + dest("g") + ": not overwritten\n",
       [&] { EXPECT_EQ(readLocalFile(dest("g")), "old\n"); }},
      {"a date past 2262 is the latest one that can be told",
       [] {},
       {"get", "-q", "-p", src("future"), dest("future")},
       0,
       "",
       [&] { EXPECT_EQ(mtimeOf(dest("future")), kLatestNs); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest());
    local_.makeDir("dest");
    c.prepare();
    ino_t before = ::access(dest("g").c_str(), F_OK) == 0 ? statOf(dest("g")).st_ino : 0;
    CliRun run = runCli(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err, c.err);
    c.check();
    if (before != 0) {
      EXPECT_EQ(statOf(dest("g")).st_ino, before);  // written in place
    }
  }
}

TEST_F(GetTest, ADateAfter2262ShowsAsTheLatestOneThatCanBeTold) {
  CliRun run = runCli({"ls", "-l", src("future")});
  EXPECT_EQ(run.exitCode, 0);
  // (After the link count, owner and group.)
  EXPECT_TRUE(run.out.starts_with("-rw-r--r-- ")) << run.out;
  EXPECT_TRUE(run.out.ends_with(" 6 2262-04-11 23:47 " + src("future") + "\n")) << run.out;
}

// The helper can read a directory but not search it: every walk says so.
TEST_F(GetTest, AnUnsearchableDirectoryIsPermissionDenied) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the helper as uid 65534 (root searches everything)";
  }
  ASSERT_EQ(::chmod(remote_.path().c_str(), 0755), 0);
  remote_.makeDir("src/locked", 0744);
  remote_.writeFile("src/locked/inside", "x");
  std::string locked = src("locked");
  std::string via = "setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(kHelper);
  const std::string denied = "peekfs: " + locked + ": Permission denied (EACCES)\n";
  const std::vector<std::string> commands[] = {
      {"get", "-r", "-q", locked, dest()},
      {"find", locked},
      {"du", locked},
      {"tree", locked},
      {"ls", "-R", locked},
      {"ls", locked},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    std::vector<std::string> args{"--via", via};
    args.insert(args.end(), command.begin(), command.end());
    CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, denied);
  }
  // An empty directory that can be searched is still just empty.
  remote_.makeDir("src/empty", 0755);
  CliRun empty = runCli({"--via", via, "find", src("empty")});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, src("empty") + "\n");
}

// Links below an operand are copied as links, as cp -a copies them; with
// -L, what they point to is copied, as cp -rL does. A target is text: one
// that climbs out of the copy, or names the local victim, stays text.
TEST_F(GetTest, LinksAreCopiedAsCpCopiesThem) {
  remote_.makeSymlink("src/a/to-file", "g");
  remote_.makeSymlink("src/a/to-dir", "b");
  remote_.makeSymlink("src/a/climbing", "../../../outside/victim");
  remote_.makeSymlink("src/a/absolute", local_.at("outside/victim"));
  remote_.makeSymlink("src/a/nowhere", "missing");
  remote_.makeSymlink("src/a/b/up", "..");
  remote_.makeSymlink("src/a/b/self", "self");
  remote_.makeSymlink("src/top", "a/b");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string cpFlags;
    std::string operand;
    int exitCode;
    std::vector<std::string> errors;  // what is reported, in any order
  };
  const Case cases[] = {
      {"as links", {"-r", "-p"}, "-a", src("a"), 0, {}},
      {"an operand that is a link", {"-r"}, "-a", src("top"), 0, {}},
      {"followed",
       {"-r", "-L"},
       "-rL",
       src("a"),
       1,
       {src("a/nowhere") + ": cannot stat: No such file or directory (ENOENT)",
        src("a/climbing") + ": cannot stat: No such file or directory (ENOENT)",
        src("a/b/self") + ": cannot stat: Too many levels of symbolic links (ELOOP)",
        src("a/b/up") + ": cannot copy cyclic symbolic link",
        src("a/to-dir/self") + ": cannot stat: Too many levels of symbolic links (ELOOP)",
        src("a/to-dir/up") + ": cannot copy cyclic symbolic link"}},
      {"an operand that is a link, followed",
       {"-r", "-L"},
       "-rL",
       src("top"),
       1,
       {src("top/self") + ": cannot stat: Too many levels of symbolic links (ELOOP)",
        src("top/up/nowhere") + ": cannot stat: No such file or directory (ENOENT)",
        src("top/up/climbing") + ": cannot stat: No such file or directory (ENOENT)",
        // The directory that holds the operand's target, reached through "up".
        src("top/up/b") + ": cannot copy cyclic symbolic link",
        src("top/up/to-dir") + ": cannot copy cyclic symbolic link"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir ours, theirs;
    std::vector<std::string> args{"get", "-q"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(c.operand);
    args.push_back(ours.at("copy"));
    CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    std::vector<std::string> errors;
    for (std::string_view rest = run.err; !rest.empty();) {
      size_t end = rest.find('\n');
      errors.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    std::vector<std::string> want;
    for (const std::string& e : c.errors) want.push_back("peekfs: " + e);
    std::sort(errors.begin(), errors.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(errors, want);
    (void)std::system(
        ("cp " + c.cpFlags + " '" + c.operand + "' '" + theirs.at("copy") + "' 2>/dev/null")
            .c_str());
    EXPECT_EQ(contentsBelow(ours.path()), contentsBelow(theirs.path()));
    EXPECT_EQ(readLocalFile(local_.at("outside/victim")), "victim\n");
    EXPECT_EQ(local_.names("outside"), std::vector<std::string>{"victim"});
  }
  // -p: a link keeps its own time, as cp -a keeps it.
  ScratchDir kept;
  ASSERT_EQ(runCli({"get", "-q", "-r", "-p", src("a"), kept.at("a")}).exitCode, 0);
  EXPECT_EQ(mtimeOf(kept.at("a/to-file")), mtimeOf(src("a/to-file")));
}

// A link the copy made is never written through: a second operand of the
// same name, whose directory and file stand where the first one's links
// point outside, is refused there.
TEST_F(GetTest, ALinkTheCopyMadeIsNotFollowedByLaterWrites) {
  remote_.makeDir("p");
  remote_.makeDir("p/a");
  remote_.makeSymlink("p/a/sub", local_.at("outside"));
  remote_.makeSymlink("p/a/victim", local_.at("outside/victim"));
  remote_.makeDir("q");
  remote_.makeDir("q/a");
  remote_.makeDir("q/a/sub");
  remote_.writeFile("q/a/sub/planted", "planted\n");
  remote_.writeFile("q/a/victim", "overwritten\n");
  CliRun run = runCli({"get", "-r", "-q", remote_.at("p/a"), remote_.at("q/a"), dest()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "peekfs: " + dest("a/sub") +
                         ": cannot overwrite non-directory with directory\n"
                         "peekfs: " +
                         dest("a/victim") + ": not writing through a symbolic link\n");
  EXPECT_EQ(readLocalFile(local_.at("outside/victim")), "victim\n");
  EXPECT_EQ(local_.names("outside"), std::vector<std::string>{"victim"});
  EXPECT_EQ(std::filesystem::read_symlink(dest("a/sub")), local_.at("outside"));
}

// The hostile helper holds back the listing of a/b until the test has put a
// link where the copy made a/b: nothing goes through it.
TEST(GetHostileTest, ADirectorySwappedForALinkDuringTheCopyIsNotFollowed) {
  ScratchDir local;
  local.makeDir("outside");
  std::string go = local.at("go");
  std::string copy = local.at("copy");
  CliRun run;
  std::thread get([&] {
    run = runCli({"--via", std::string(kFakeHelper) + " swap", "get", "-r", "-q", "/r", copy},
                 Stdout::kFile, {"PEEKFS_FAKE_GO=" + go});
  });
  std::string b = local.at("copy/a/b");
  bool made = false;
  for (int i = 0; i < 6000 && !made; ++i) {  // up to a minute on a loaded machine
    made = ::access(b.c_str(), F_OK) == 0;
    if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(made) << "a/b was not made before its listing arrived";
  if (made) {
    ASSERT_EQ(::rename(b.c_str(), local.at("copy/a/b.moved").c_str()), 0);
    ASSERT_EQ(::symlink(local.at("outside").c_str(), b.c_str()), 0);
  }
  local.writeFile("go", "");
  get.join();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "peekfs: " + b + ": not a directory of the copy (a link or a file is in its place)\n");
  EXPECT_TRUE(local.names("outside").empty());
  EXPECT_EQ(readLocalFile(local.at("copy/a/first")), "data\n");
}

// An endless tree, 64 directories wide: files arrive from the start, and a
// signal ends the copy with only whole files left. (That memory stays
// bounded meanwhile is measured by tests/e2e/walk_memory_probe.sh.)
TEST(GetHostileTest, AnEndlessTreeIsCopiedAsItIsWalkedUntilStopped) {
  ScratchDir local;
  std::string copy = local.at("copy");
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    ::signal(SIGINT, SIG_DFL);
    std::string via = std::string(kFakeHelper) + " wide";
    ::execl(kCli, kCli, "--via", via.c_str(), "get", "-r", "/r", copy.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(121);
  }
  // The file of a directory two levels down: copied long before the walk could end.
  std::string deep = local.at("copy/d63/f");
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 6000 && ::access(deep.c_str(), F_OK) != 0; ++i) {
    if ((ended = ::waitpid(pid, &status, WNOHANG)) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ended, 0) << "the copy ended by itself: " << status;
  EXPECT_EQ(readLocalFile(deep), "data\n");
  if (ended == 0) {
    ::kill(pid, SIGINT);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  // The top of what was copied holds whole files only.
  for (auto it = std::filesystem::recursive_directory_iterator(copy);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it.depth() >= 2) it.disable_recursion_pending();
    if (it->is_regular_file()) {
      EXPECT_EQ(it->path().filename(), "f");
      EXPECT_EQ(readLocalFile(it->path().string()), "data\n") << it->path();
    }
  }
}

}  // namespace
}  // namespace peekfs::e2e
