// The mount against the tree it shows: ordinary tools see the same files,
// names, metadata and bytes; writes are refused; a dead helper fails
// accesses with EIO and the mount can still be unmounted.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "mount_fixture.h"
#include "support/stoppable_mount.h"

namespace peekfs::mounttest {
namespace {

std::string readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<open: " + std::string(std::strerror(errno)) + ">";
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int err = errno;
  ::close(fd);
  if (n < 0) return "<read: " + std::string(std::strerror(err)) + ">";
  return out;
}

// The error of opening `path` for reading, 0 when it opens.
int openError(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Type, mode, size, time, owner, group, inode number, link count, link target, path.
std::string findListing(const std::string& root) {
  return sh("cd " + quoted(root) +
            " && find . -printf '%y %m %s %T@ %U %G %i %n %l %p\\n' | LC_ALL=C sort")
      .out;
}

std::string checksums(const std::string& root) {
  return sh("cd " + quoted(root) +
            " && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum")
      .out;
}

class MountedTree : public MountTest {
 protected:
  // Regular files, directories and links (what diff -r can compare), plus a
  // named pipe, special permission bits, a hard link and (as root) another
  // owner beside them.
  void makeTree() {
    src_.makeDir("data");
    src_.makeDir("data/empty");
    src_.makeDir("data/a", 0750);
    src_.makeDir("data/a/b");
    src_.makeDir("data/sticky", 01777);
    src_.writeFile("data/zero", "");
    src_.writeFile("data/a/one", "1");
    src_.writeFile("data/a/b/page", patternBytes(4096, 7), 0600);
    src_.writeFile("data/a/b/odd", patternBytes(3 * (1 << 20) + 5, 11));
    src_.writeFile("data/setuid", "#!/bin/sh\n", 04755);
    src_.writeFile("data/setgid", "x", 02711);
    std::string old = src_.writeFile("data/old", "1969");
    ScratchDir::setTime(old, -86400LL * 1000000000);  // 1969-12-31
    src_.makeSymlink("link", "data/a/one");
    src_.makeSymlink("dangling", "nowhere");
    src_.makeSymlink("data/up", "a/b/../one");
    src_.makeSymlink("data/a/b/top", "../../../link");
    EXPECT_EQ(::link(src_.at("data/a/one").c_str(), src_.at("data/hard").c_str()), 0);
    if (::geteuid() == 0) {
      EXPECT_EQ(::lchown(src_.at("data/a/one").c_str(), 4321, 8765), 0);
      EXPECT_EQ(::lchown(src_.at("dangling").c_str(), 4322, 8766), 0);
    }
    src_.makeFifo("fifo");
  }
};

TEST_F(MountedTree, ToolsSeeTheSameTreeAsLocally) {
  makeTree();
  mount();  // the walks find listings made in the background
  Shell diff = sh("diff -r " + quoted(src_.at("data")) + " " + quoted(mnt("data")));
  EXPECT_EQ(diff.status, 0) << diff.out;
  EXPECT_EQ(findListing(mnt()), findListing(src_.path()));
  EXPECT_EQ(checksums(mnt()), checksums(src_.path()));

  struct stat st {};
  ASSERT_EQ(::lstat(mnt("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Links lead where they lead locally, also through the kernel's own walk.
  Shell ls =
      sh("ls -l " + quoted(mnt("link")) + " " + quoted(mnt("dangling")) + " | cut -c1-1,12-");
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(ls.out, sh("ls -l " + quoted(src_.at("link")) + " " + quoted(src_.at("dangling")) +
                       " | cut -c1-1,12- | sed 's|" + src_.path() + "|" + mnt() + "|g'")
                        .out);
  EXPECT_EQ(readAll(mnt("link")), "1");
  EXPECT_EQ(readAll(mnt("data/a/b/top")), "1") << "a link to a link";
  EXPECT_EQ(openError(mnt("dangling")), ENOENT);
  ASSERT_EQ(::stat(mnt("data/hard").c_str(), &st), 0);
  struct stat one {};
  ASSERT_EQ(::stat(mnt("link").c_str(), &one), 0) << "followed to data/a/one";
  EXPECT_EQ(st.st_ino, one.st_ino) << "hard links share their number";
  EXPECT_EQ(st.st_nlink, 2u);
  // The remote change time, which git compares with the one in its index.
  struct stat remote {};
  ASSERT_EQ(::stat(src_.at("data/hard").c_str(), &remote), 0);
  EXPECT_EQ(st.st_ctim.tv_sec, remote.st_ctim.tv_sec);
  EXPECT_EQ(st.st_ctim.tv_nsec, remote.st_ctim.tv_nsec);
}

TEST_F(MountedTree, TheUsersOwnerReplacesTheReportedOne) {
  src_.writeFile("f", "x");
  mount({"-o", "uid=7,gid=8"});
  struct stat st {};
  ASSERT_EQ(::lstat(mnt("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 7u);
  EXPECT_EQ(st.st_gid, 8u);
}

TEST_F(MountedTree, AHugeDirectoryIsReadInPages) {
  // Reported larger than a listing the mount keeps whole (256 KiB on every
  // common file system).
  constexpr int kFiles = 20000;
  src_.makeDir("huge");
  for (int i = 0; i < kFiles; ++i) src_.writeFile("huge/file-" + std::to_string(i), "");
  struct stat dir {};
  ASSERT_EQ(::stat(src_.at("huge").c_str(), &dir), 0);
  ASSERT_GT(dir.st_size, 256 * 1024) << "this file system reports small directory sizes";
  mount();
  const std::string local = sh("ls -la " + quoted(src_.at("huge")) + " | tail -n +4 | md5sum").out;
  EXPECT_EQ(sh("ls -la " + quoted(mnt("huge")) + " | tail -n +4 | md5sum").out, local);

  // Read twice through one handle: going back starts again from the first page.
  DIR* d = ::opendir(mnt("huge").c_str());
  ASSERT_NE(d, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    std::set<std::string> names;
    while (dirent* e = ::readdir(d)) names.insert(e->d_name);
    EXPECT_EQ(names.size(), kFiles + 2u) << "pass " << pass;
    EXPECT_TRUE(names.contains("file-19999"));
    ::rewinddir(d);
  }
  ::closedir(d);
}

TEST_F(MountTest, AHelperWithoutExtensionsIsShownAsBefore) {
  // The stand-in helper serves "dir", the file "f" and the link "l" in every
  // directory, and negotiates nothing.
  mount("/r", {}, {"--via", std::string(kFakeHelper) + " old"});
  EXPECT_EQ(readAll(mnt("dir/f")), "data\n");
  struct stat st {};
  ASSERT_EQ(::lstat(mnt("dir/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid()) << "files belong to the mounting user";
  EXPECT_EQ(st.st_gid, ::getgid());
  EXPECT_EQ(st.st_nlink, 1u);
  char target[64];
  EXPECT_EQ(::readlink(mnt("dir/l").c_str(), target, sizeof target), -1);
  EXPECT_EQ(errno, EOPNOTSUPP) << "no target rather than a wrong one";
  ASSERT_EQ(::lstat(mnt("dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(sh("ls " + quoted(mnt("dir/dir"))).out, "dir\nf\nl\n");
}

TEST_F(MountedTree, LargeFileReadsSequentiallyAndAtRandomOffsets) {
  // Over 64 MiB, and not a multiple of any read size.
  const std::string content = patternBytes((65 << 20) + 12345, 99);
  src_.writeFile("big", content);
  mount();
  EXPECT_EQ(sh("sha256sum < " + quoted(mnt("big"))).out,
            sh("sha256sum < " + quoted(src_.at("big"))).out);

  // Several threads at once, each mixing runs of sequential reads (which
  // start read-ahead) with jumps (which abandon it).
  int fd = ::open(mnt("big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  auto reader = [&](uint32_t seed, int* mismatches) {
    std::mt19937_64 rng(seed);
    std::string buf;
    for (int jump = 0; jump < 40; ++jump) {
      uint64_t offset = rng() % (content.size() + 4096);
      int run = static_cast<int>(rng() % 6);
      for (int i = 0; i <= run; ++i) {
        size_t length = 1 + rng() % (300 * 1024);
        buf.resize(length);
        ssize_t n = ::pread(fd, buf.data(), length, static_cast<off_t>(offset));
        size_t expect = offset >= content.size() ? 0 : std::min(length, content.size() - offset);
        if (n != static_cast<ssize_t>(expect) ||
            buf.compare(0, expect, content, std::min<uint64_t>(offset, content.size()), expect) !=
                0) {
          ++*mismatches;
        }
        offset += length;
      }
    }
  };
  int mismatches[4] = {};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) threads.emplace_back(reader, 17 + t, &mismatches[t]);
  for (auto& t : threads) t.join();
  ::close(fd);
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST_F(MountedTree, NamesKeepEveryByteThatTheProtocolCarries) {
  // Each byte 0x01-0x7f except '/' alone (with a prefix where the byte
  // alone would be "." or ".."), then valid UTF-8 that uses every lead and
  // continuation byte.
  std::set<std::string> exact;
  for (int b = 1; b < 0x80; ++b) {
    if (b == '/') continue;
    exact.insert(b == '.' ? std::string("x.") : std::string(1, static_cast<char>(b)));
  }
  auto utf8 = [](uint32_t cp) {
    std::string s;
    if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (cp & 0x3F));
    return s;
  };
  for (uint32_t c = 0; c < 0x40; ++c) exact.insert(utf8(0x80 | c));  // C2, each of 80-BF
  for (uint32_t lead = 0xC3; lead <= 0xDF; ++lead) exact.insert(utf8(((lead - 0xC0) << 6) | 1));
  for (uint32_t lead = 0xE0; lead <= 0xEF; ++lead) {
    exact.insert(utf8(((lead - 0xE0) << 12) | (lead == 0xE0 ? 0x93F : 0x13F)));
  }
  for (uint32_t lead = 0xF0; lead <= 0xF4; ++lead) {
    exact.insert(utf8(((lead - 0xF0) << 18) | (lead == 0xF0 ? 0x10007 : 0x7)));
  }
  for (const std::string& name : exact) src_.writeFile(name, name);
  // Bytes that no UTF-8 text holds travel as exact bytes once the helper
  // agrees to: such names are shown as they are and can be opened.
  const std::string odd[] = {"bad-c0-\xC0", "bad-ff-\xFF", "bad-80-\x80"};
  for (const std::string& name : odd) src_.writeFile(name, name);
  mount();

  std::set<std::string> seen;
  DIR* d = ::opendir(mnt().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") seen.insert(name);
  }
  ::closedir(d);
  for (const std::string& name : exact) {
    EXPECT_TRUE(seen.contains(name)) << "missing " << ::testing::PrintToString(name);
    EXPECT_EQ(readAll(mnt(name)), name) << ::testing::PrintToString(name);
  }
  for (const std::string& name : odd) {
    EXPECT_TRUE(seen.contains(name)) << "missing " << ::testing::PrintToString(name);
    EXPECT_EQ(readAll(mnt(name)), name) << ::testing::PrintToString(name);
  }
  EXPECT_EQ(seen.size(), exact.size() + std::size(odd));
}

TEST_F(MountedTree, WritesAreRefusedAsReadOnly) {
  src_.makeDir("dir");
  src_.writeFile("file", "content");
  mount();
  const char* commands[] = {"touch new",      "mkdir newdir",   "rm file",
                            "rmdir dir",      "mv file moved",  "ln -s file l2",
                            "ln file hard",   "chmod 600 file", "truncate -s 0 file",
                            "echo x >> file", "echo x > file",  "mkfifo p"};
  for (const char* command : commands) {
    Shell r = sh("cd " + quoted(mnt()) + " && (LC_ALL=C " + command + ") 2>&1");
    EXPECT_NE(r.status, 0) << command;
    EXPECT_NE(r.out.find("Read-only file system"), std::string::npos) << command << ": " << r.out;
  }
  EXPECT_EQ(readAll(src_.at("file")), "content");
  EXPECT_EQ(src_.names(), (std::vector<std::string>{"dir", "file"}));
}

TEST_F(MountedTree, HelperWithoutPermissionGivesPermissionDenied) {
  src_.writeFile("secret", "s", 0600);
  std::string closed = src_.makeDir("closed", 0700);
  src_.writeFile("closed/inner", "i");
  std::string unsearchable = src_.makeDir("unsearchable", 0744);
  src_.writeFile("unsearchable/inner", "i");
  src_.writeFile("open", "o", 0644);
  if (::geteuid() == 0) {
    // As root the helper passes every check: run it as nobody.
    mount({},
          {"--via", "setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(kHelper)});
  } else {
    // Files of our own that we cannot read either.
    mount();
  }
  EXPECT_EQ(openError(mnt("secret")), EACCES);
  EXPECT_EQ(openError(mnt("closed")), EACCES);
  EXPECT_EQ(readAll(mnt("open")), "o");
  struct stat st {};
  EXPECT_EQ(::stat(mnt("secret").c_str(), &st), 0) << "a status needs no read permission";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(::stat(mnt("closed/inner").c_str(), &st), -1);
  EXPECT_EQ(errno, EACCES);
  // Readable but not searchable: listed without entries.
  DIR* d = ::opendir(mnt("unsearchable").c_str());
  ASSERT_NE(d, nullptr) << std::strerror(errno);
  int entries = 0;
  while (dirent* e = ::readdir(d))
    entries += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
  ::closedir(d);
  EXPECT_EQ(entries, 0);
}

TEST_F(MountedTree, HelperKilledMidReadGivesEioAndTheMountStillUnmounts) {
  src_.writeFile("big", patternBytes(32 << 20, 5));
  src_.writeFile("small", "s");
  mount();
  int fd = ::open(mnt("big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string buf(1 << 20, '\0');
  ASSERT_EQ(::read(fd, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  pid_t helper = helperPid();
  ASSERT_GT(helper, 0);
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  // Reads go on until one needs the helper, then fail at once.
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
  struct stat st {};
  EXPECT_EQ(::stat(mnt("small").c_str(), &st), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(openError(mnt("small")), EIO);

  Shell un = sh("fusermount3 -u " + quoted(mnt()) + " 2>&1");
  EXPECT_EQ(un.status, 0) << un.out;
  EXPECT_EQ(waitForExit(), 1) << "a broken connection ends the mount with status 1";
  EXPECT_FALSE(isMounted());
  EXPECT_NE(programErrors().find("EIO"), std::string::npos) << programErrors();
}

TEST_F(MountedTree, FilesReadInDirectoryOrderKeepTheirOwnBytesAndErrors) {
  // Read one after another in listing order, small files are fetched ahead
  // of the reader: each must still show its own bytes, and a file that the
  // helper cannot read its own error. Between them: a file too large to be
  // fetched ahead, an empty one, a directory and a link.
  const bool asNobody = ::geteuid() == 0;
  src_.makeDir("d");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 40; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%02d", i);
    std::string content = patternBytes(i == 9 ? 300 * 1024 : static_cast<size_t>(i * 97), i);
    src_.writeFile(std::string("d/") + name, content, i == 13 ? 0600 : 0644);
    files.emplace_back(name, i == 13 && asNobody ? "<open: Permission denied>" : content);
  }
  src_.makeDir("d/f20x");
  src_.makeSymlink("d/f30x", "f31");
  if (asNobody) {
    mount({},
          {"--via", "setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(kHelper)});
  } else {
    mount();
  }
  // Listed first, as a walking tool does.
  ASSERT_EQ(sh("ls " + quoted(mnt("d")) + " | wc -l").out, "42\n");
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, content] : files) {
      EXPECT_EQ(readAll(mnt("d/" + name)), content) << name << " in round " << round;
    }
  }
}

TEST_F(MountedTree, FilesFetchedAheadShowTheirChangesAfterTheCacheTime) {
  // Read in order, the files are fetched ahead and handed to the kernel's
  // cache at their first open; once changed and the cache time is over, each
  // must show its new bytes, whether its size changed or only its mtime.
  src_.makeDir("d");
  auto name = [](int i) { return "d/f" + std::to_string(10 + i); };
  auto before = [](int i) { return "before " + std::to_string(10 + i); };
  auto after = [](int i) { return i % 2 ? "after  " + std::to_string(10 + i) : "after, longer"; };
  for (int i = 0; i < 12; ++i) src_.writeFile(name(i), before(i));
  mount({"-o", "cache_timeout=0.2"});
  for (int i = 0; i < 12; ++i) EXPECT_EQ(readAll(mnt(name(i))), before(i)) << name(i);
  for (int i = 0; i < 12; ++i) {
    ScratchDir::setTime(src_.writeFile(name(i), after(i)), 1000000000LL * (1000 + i));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(readAll(mnt(name(i))), after(i)) << name(i);
}

class SignalTest : public MountTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, SignalUnmountsAndEndsTheHelper) {
  src_.writeFile("f", "x");
  mount();
  pid_t helper = helperPid();
  ASSERT_GT(helper, 0);
  EXPECT_EQ(readAll(mnt("f")), "x");
  ASSERT_EQ(::kill(pid_, GetParam()), 0);
  EXPECT_EQ(waitForExit(), 0) << programErrors();
  EXPECT_FALSE(isMounted());
  // The program waited for its helper to end.
  EXPECT_EQ(::kill(helper, 0), -1) << "the helper is still there";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

TEST_F(MountedTree, ChangesShowAfterTheCacheTime) {
  src_.makeDir("d");
  std::string file = src_.writeFile("d/f", "first");
  mount({"-o", "cache_timeout=0"});
  EXPECT_EQ(readAll(mnt("d/f")), "first");
  src_.writeFile("d/f", "second, longer");
  src_.writeFile("d/g", "new");
  EXPECT_EQ(readAll(mnt("d/f")), "second, longer");
  EXPECT_EQ(sh("ls " + quoted(mnt("d"))).out, "f\ng\n");
}

TEST_F(MountedTree, UnmountByFusermountEndsTheProgramCleanly) {
  src_.writeFile("f", "x");
  mount();
  Shell un = sh("fusermount3 -u " + quoted(mnt()) + " 2>&1");
  EXPECT_EQ(un.status, 0) << un.out;
  EXPECT_EQ(waitForExit(), 0) << programErrors();
}

TEST_F(MountedTree, BackgroundMountReturnsOnceMounted) {
  src_.writeFile("f", "x");
  Shell r = sh(std::string(kCli) + " mount " + quoted(src_.path()) + " " + quoted(mnt()));
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(isMounted());
  EXPECT_EQ(readAll(mnt("f")), "x");
  Shell un = sh("fusermount3 -u " + quoted(mnt()) + " 2>&1");
  EXPECT_EQ(un.status, 0) << un.out;
}

// The program serving `mountpoint` in the background: the one whose last
// argument it is.
pid_t mountProgramAt(const std::string& mountpoint) {
  const std::string ending = std::string(1, '\0') + mountpoint + '\0';
  for (const auto& [pid, args] : testing::commandLines()) {
    if (args.starts_with(std::string(kCli) + '\0') && args.ends_with(ending)) return pid;
  }
  return -1;
}

// A mount in the background returns once the kernel holds the names of the
// top two levels: a walk there needs nothing from the mount program while
// they are believed, even when that program does not answer.
TEST_F(MountedTree, BackgroundMountGivesTheKernelTheTopTwoLevels) {
  src_.makeDir("top");
  src_.makeDir("top/mid");
  src_.makeDir("top/mid/low");
  src_.writeFile("top/mid/low/f", "x");
  Shell r = sh(std::string(kCli) + " mount -o cache_timeout=600 " + quoted(src_.path()) + " " +
               quoted(mnt()));
  ASSERT_EQ(r.status, 0);
  pid_t program = mountProgramAt(mnt());
  ASSERT_GT(program, 0);
  ASSERT_TRUE(testing::stopProcess(program));
  // In a child: a walk the kernel cannot finish alone waits for the program.
  pid_t child = ::fork();
  if (child == 0) {
    struct stat st {};
    ::_exit(::lstat(mnt("top/mid").c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(program, SIGCONT);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ADD_FAILURE() << "the walk waited for the mount program";
    ::waitpid(child, &status, 0);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(readAll(mnt("top/mid/low/f")), "x") << "and the mount serves as before";
  Shell un = sh("fusermount3 -u " + quoted(mnt()) + " 2>&1");
  EXPECT_EQ(un.status, 0) << un.out;
}

// /proc and /sys files report size 0 and still hold something.
TEST_F(MountedTree, FilesOfSizeZeroAreReadWhole) {
  mount("/proc/sys/kernel", {}, {});
  struct stat st {};
  ASSERT_EQ(::stat(mnt("ostype").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(readAll(mnt("ostype")), readAll("/proc/sys/kernel/ostype"));
  EXPECT_EQ(sh("cat " + quoted(mnt("ostype"))).out, "Linux\n");
}

TEST_F(MountedTree, TheMountTableNamesTheSourceAndASecondMountThereIsRefused) {
  src_.writeFile("f", "x");
  mount();
  Shell table = sh("grep -F ' " + mnt() + " ' /proc/self/mountinfo");
  EXPECT_NE(table.out.find(" - fuse.peekfs local:" + src_.path() + " "), std::string::npos)
      << table.out;
  // Without -f: a second mount that went through would return at once too.
  Shell again =
      sh(std::string(kCli) + " mount " + quoted(src_.path()) + " " + quoted(mnt()) + " 2>&1");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("already holds a peekfs mount"), std::string::npos) << again.out;
  EXPECT_EQ(sh("grep -cF ' " + mnt() + " ' /proc/self/mountinfo").out, "1\n");
  EXPECT_EQ(readAll(mnt("f")), "x");
}

TEST_F(MountedTree, BadCommandLinesAndRemoteDirectoriesAreRefused) {
  src_.writeFile("file", "x");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"-o", "rw", src_.path(), mnt()}, 2, "read-only"},
      {{"-o", "cache_timeout=soon", src_.path(), mnt()}, 2, "cache_timeout"},
      {{"-o", "frobnicate", src_.path(), mnt()}, 2, "unknown option"},
      {{"-o", "files_ahead=65", src_.path(), mnt()}, 2, "files_ahead"},
      {{"relative", mnt()}, 2, "absolute"},
      {{src_.path()}, 2, "MOUNTPOINT"},
      {{src_.at("missing"), mnt()}, 1, "ENOENT"},
      {{src_.at("file"), mnt()}, 1, "ENOTDIR"},
      {{src_.path(), mnt("missing")}, 1, "missing"},
  };
  for (const Case& c : cases) {
    std::string command = std::string(kCli) + " mount";
    for (const std::string& a : c.args) command += " " + quoted(a);
    Shell r = sh(command + " -f 2>&1");
    EXPECT_EQ(r.status, c.status) << command << ": " << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << command << ": " << r.out;
    EXPECT_FALSE(isMounted()) << command;
  }
}

}  // namespace
}  // namespace peekfs::mounttest
