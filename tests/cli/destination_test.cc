// get's local side: directories held by descriptor that no link redirects,
// and files that carry their final name only once complete.
#include "client/cli/destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "protocol/mode.h"
#include "support/scratch_dir.h"

namespace peekfs::cli {
namespace {

using peekfs::testing::ScratchDir;

std::string contentOf(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<none>";
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Uses lstat, so a link is described itself and not its target: the S_ISLNK check and the link
// times below depend on that. On failure the test goes on with a zeroed struct, and the path is in
// the report.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The span only borrows the text, which must outlive its use.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes `content` to `name` in `dir` and commits it.
Status copyInto(const LocalDir& dir, const std::string& name, std::string_view content,
                uint32_t mode = 0755, bool preserve = false, bool followLink = false) {
  // If the write fails, the return below destroys `d` without a commit.
  Result<FileDestination> d = FileDestination::open(dir, name, followLink);
  if (!d.ok()) return d.status();
  if (Status s = d->write(bytes(content)); !s.ok()) return s;
  return d->commit(mode, ScratchDir::kFixedTime, preserve);
}

// `copy` inside dir_ is the root that the tests write below. outside_ is where links lead, so a
// write that escapes the root shows up there.
class DestinationTest : public ::testing::Test {
 protected:
  // The directory has to exist before openNamed. root_ is optional because it can be filled only
  // from that result.
  void SetUp() override {
    dir_.makeDir("copy");
    Result<LocalDir> root = LocalDir::openNamed(dir_.at("copy"));
    ASSERT_TRUE(root.ok()) << root.status().message();
    root_.emplace(std::move(*root));
  }
  ScratchDir dir_;
  ScratchDir outside_;
  std::optional<LocalDir> root_;
};

// Each refused path would lead to an existing directory if it were simply resolved, so a refusal
// cannot be mistaken for a missing target.
TEST_F(DestinationTest, NoLinkBelowTheRootIsFollowed) {
  outside_.makeDir("elsewhere");
  dir_.makeSymlink("copy/linked", outside_.at("elsewhere"));
  dir_.makeDir("copy/real");
  // This link leads back to `copy` itself: staying inside the root does not make a link
  // acceptable.
  dir_.makeSymlink("copy/real/up", "..");
  // Made or opened through a link: refused, as cp -r refuses it.
  Result<LocalDir> made = root_->makeChild("linked");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.status().message(), "cannot overwrite non-directory with directory");
  // The link stands last in the first two paths and in the middle of the third. The fourth has no
  // link, but climbs out of the root with ".." before coming back.
  for (const char* relative : {"linked", "real/up", "real/up/real", "../copy"}) {
    SCOPED_TRACE(relative);
    EXPECT_FALSE(LocalDir::openBelow(*root_, relative).ok());
  }
  // The same call succeeds for a plain directory, so the failures above are due to the paths.
  Result<LocalDir> real = LocalDir::openBelow(*root_, "real");
  ASSERT_TRUE(real.ok()) << real.status().message();
  EXPECT_EQ(real->path(), dir_.at("copy/real"));
  // A file linked from inside is not written through either.
  std::string target = outside_.writeFile("target", "keep");
  dir_.makeSymlink("copy/file", target);
  Status s = copyInto(*root_, "file", "new");
  EXPECT_EQ(s.message(), "not writing through a symbolic link");
  EXPECT_EQ(contentOf(target), "keep");
  // The refused makeChild and openBelow calls left nothing behind the link.
  EXPECT_TRUE(outside_.names("elsewhere").empty());
}

// A link is made as text: what was there is replaced (never written
// through), a directory is not, and a target the file system cannot hold is
// refused.
TEST_F(DestinationTest, LinksReplaceFilesAndLinksButNotDirectories) {
  std::string victim = outside_.writeFile("victim", "keep");
  dir_.writeFile("copy/file", "old");
  dir_.makeSymlink("copy/link", victim);
  dir_.makeDir("copy/dir");
  struct Case {
    std::string name;
    std::string target;
    std::string error;  // "" for success
  };
  // The first target goes in unresolved, dots and all. The NUL case gives its length because a
  // plain literal would end at the NUL and become the valid target "a".
  const Case cases[] = {
      {"new", "../../" + victim, ""},
      {"file", victim, ""},
      {"link", "elsewhere", ""},
      {"dir", "x", "cannot overwrite directory with non-directory"},
      {"nul", std::string("a\0b", 3), "cannot create symbolic link: its target cannot be stored"},
      {"empty", "", "cannot create symbolic link: its target cannot be stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = makeLink(*root_, c.name, c.target, ScratchDir::kFixedTime);
    // Success is compared with the message of an Ok status, so the test need not know that text.
    EXPECT_EQ(s.message(), c.error.empty() ? Status::Ok().message() : c.error);
    if (!c.error.empty()) continue;
    char text[4096];
    ssize_t n = ::readlink(dir_.at("copy/" + c.name).c_str(), text, sizeof text);
    // readlink adds no terminating NUL, so its count sets the length. A failure gives an empty
    // string, which matches none of the targets that should succeed.
    EXPECT_EQ(std::string(text, n < 0 ? 0 : static_cast<size_t>(n)), c.target);
    struct stat st = statOf(dir_.at("copy/" + c.name));
    // Seconds and nanoseconds are joined into one nanosecond count, the unit of kFixedTime. The
    // time is that of the link, not of its target.
    EXPECT_EQ(st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec, ScratchDir::kFixedTime);
  }
  // The old "link" pointed at this file and the new "file" does now; neither step wrote to it.
  EXPECT_EQ(contentOf(victim), "keep");
  EXPECT_TRUE(S_ISDIR(statOf(dir_.at("copy/dir")).st_mode));
}

TEST_F(DestinationTest, ANewFileGetsTheRemoteModeLessTheUmaskOnceComplete) {
  Result<FileDestination> d = FileDestination::open(*root_, "new", false);
  ASSERT_TRUE(d.ok());
  // The fate is known from open on, before any byte is written.
  EXPECT_EQ(d->fate(), FileFate::kCreate);
  ASSERT_TRUE(d->write(bytes("data")).ok());
  EXPECT_TRUE(dir_.names("copy").empty());  // no partial file under any name
  ASSERT_TRUE(d->commit(modebit::kSetuid | 0777, 0, false).ok());
  EXPECT_EQ(contentOf(dir_.at("copy/new")), "data");
  // Without preserve the set-user-id bit is dropped and the umask applies: with a umask of 022,
  // 0777 becomes 0755.
  EXPECT_EQ(statOf(dir_.at("copy/new")).st_mode & 07777, 0777 & ~processUmask());
  // With preserve: every bit, the set-user-id bit too, and the time.
  ASSERT_TRUE(copyInto(*root_, "kept", "x", modebit::kSetuid | 0750, true).ok());
  struct stat st = statOf(dir_.at("copy/kept"));
  EXPECT_EQ(st.st_mode & 07777, 04750u);
  EXPECT_EQ(st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec, ScratchDir::kFixedTime);
  // Only the final names are there, with no temporary file beside them.
  EXPECT_EQ(dir_.names("copy"), (std::vector<std::string>{"kept", "new"}));
}

TEST_F(DestinationTest, AnExistingFileKeepsItsInodeModeAndLinks) {
  // The old text has 20 bytes and the new one 3, so a commit that forgot to cut the file would
  // leave a visible tail.
  std::string file = dir_.writeFile("copy/old", "a longer old content", 0600);
  // The second name tells writing in place from renaming a new file over the old: after a rename
  // it would still show the old text.
  ASSERT_EQ(::link(file.c_str(), dir_.at("copy/other name").c_str()), 0);
  ino_t inode = statOf(file).st_ino;
  Result<FileDestination> d = FileDestination::open(*root_, "old", false);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->fate(), FileFate::kReplaceBytes);
  ASSERT_TRUE(d->write(bytes("new")).ok());
  EXPECT_EQ(contentOf(file), "a longer old content");  // untouched until complete
  ASSERT_TRUE(d->commit(0755, 0, false).ok());
  struct stat st = statOf(file);
  EXPECT_EQ(st.st_ino, inode);
  // The 0755 given to commit is ignored for an existing file without preserve.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(contentOf(dir_.at("copy/other name")), "new");  // a hard link sees it too
  // A failed copy leaves it as it was; preserve gives it the remote's mode.
  {
    // The inner scope destroys this destination before any commit, which is how an abandoned copy
    // ends.
    Result<FileDestination> failed = FileDestination::open(*root_, "old", false);
    ASSERT_TRUE(failed.ok());
    ASSERT_TRUE(failed->write(bytes("partial")).ok());
  }
  EXPECT_EQ(contentOf(file), "new");
  ASSERT_TRUE(copyInto(*root_, "old", "kept", 0640, true).ok());
  EXPECT_EQ(statOf(file).st_mode & 07777, 0640u);
  // Preserve changes the mode of the same inode; it does not swap the file for a new one.
  EXPECT_EQ(statOf(file).st_ino, inode);
  EXPECT_EQ(dir_.names("copy"), (std::vector<std::string>{"old", "other name"}));
}

// With followLink set, the target is treated as an existing file: it keeps its inode and its 0600
// mode, and the link stays a link.
TEST_F(DestinationTest, TheNamedDestinationIsFollowedAndOthersWrittenThrough) {
  std::string target = outside_.writeFile("target", "old", 0600);
  ino_t inode = statOf(target).st_ino;
  dir_.makeSymlink("copy/named", target);
  ASSERT_TRUE(copyInto(*root_, "named", "through", 0755, false, true).ok());
  EXPECT_EQ(contentOf(target), "through");
  EXPECT_EQ(statOf(target).st_ino, inode);
  EXPECT_EQ(statOf(target).st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISLNK(statOf(dir_.at("copy/named")).st_mode));
  // Nothing exists at "nowhere", so following this link would mean creating a file at a place the
  // link chose.
  dir_.makeSymlink("copy/dangling", "nowhere");
  EXPECT_EQ(copyInto(*root_, "dangling", "x", 0755, false, true).message(),
            "not writing through dangling symlink");
  dir_.makeDir("copy/dir");
  EXPECT_EQ(copyInto(*root_, "dir", "x").message(), "is a directory");
  // A device cannot be replaced by a finished copy, so its bytes go straight to it. /dev/null
  // serves as one that takes any write.
  Result<LocalDir> devices = LocalDir::openNamed("/dev");
  ASSERT_TRUE(devices.ok());
  Result<FileDestination> null = FileDestination::open(*devices, "null", false);
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(null->fate(), FileFate::kWriteThrough);
  EXPECT_TRUE(null->write(bytes("gone")).ok());
  EXPECT_TRUE(null->commit(0644, 0, true).ok());
  // A commit that put a new file under this name would have left a regular file here.
  EXPECT_TRUE(S_ISCHR(statOf("/dev/null").st_mode));
}

}  // namespace
}  // namespace peekfs::cli
