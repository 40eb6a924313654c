/*
 * Builds test fixtures on disk and takes them away again. The constructor makes the root directory
 * that the other methods resolve their names against; when that fails it records a test failure
 * and leaves the path empty, which also turns the destructor into a no-op. System call errors in
 * the creating methods become gtest failures rather than exceptions, so a test goes on and still
 * gets a path back. Files, links and pattern bytes come out the same on every run, so tests can
 * compare them exactly.
 */
#include "scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace peekfs::testing {

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/peekfs-test-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = made;
  // Tests that run the helper as another user need to reach their fixtures.
  EXPECT_EQ(::chmod(path_.c_str(), 0755), 0);
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // Used in the first walk, which reports a directory before its contents. The owner's bits are
  // added and the others kept, so 0555 becomes 0755.
  auto unlock = [](const char* p, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | 0700);
    return 0;
  };
  // The second walk runs with FTW_DEPTH, contents before their directory, because a directory must
  // be empty to be removed. FTW_PHYS keeps both walks from following links out of the fixture
  // tree.
  auto remove = [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); };
  ::nftw(path_.c_str(), unlock, 16, FTW_PHYS);
  ::nftw(path_.c_str(), remove, 16, FTW_PHYS | FTW_DEPTH);
}

std::string ScratchDir::at(std::string_view name) const {
  return name.empty() ? path_ : path_ + "/" + std::string(name);
}

std::string ScratchDir::writeFile(std::string_view name, std::string_view content, int mode) const {
  std::string p = at(name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << p << ": " << std::strerror(errno);
  if (fd < 0) return p;
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // The mode given to open() is cut by the umask; fchmod() is not.
  EXPECT_EQ(::fchmod(fd, static_cast<mode_t>(mode)), 0);
  ::close(fd);
  // Must come after the write, which moves the modification time.
  setTime(p);
  return p;
}

std::string ScratchDir::makeDir(std::string_view name, int mode) const {
  std::string p = at(name);
  EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p << ": " << std::strerror(errno);
  EXPECT_EQ(::chmod(p.c_str(), static_cast<mode_t>(mode)), 0);
  return p;
}

std::string ScratchDir::makeSymlink(std::string_view name, std::string_view target) const {
  std::string p = at(name);
  EXPECT_EQ(::symlink(std::string(target).c_str(), p.c_str()), 0)
      << p << ": " << std::strerror(errno);
  setTime(p);
  return p;
}

std::string ScratchDir::makeFifo(std::string_view name) const {
  std::string p = at(name);
  EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
  EXPECT_EQ(::chmod(p.c_str(), 0644), 0);
  return p;
}

std::string ScratchDir::makeSocket(std::string_view name) const {
  std::string p = at(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path too long for sun_path would be cut short and bound under another name. The zeroed
  // struct and the bound of one less than its size keep the terminating NUL.
  EXPECT_LT(p.size(), sizeof addr.sun_path) << p;
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << p;
  ::close(fd);
  return p;
}

// Splits nanoseconds into seconds and remainder: 1000000000123456789 gives 1000000000 s and
// 123456789 ns. Expects a time at or after the epoch, as a negative remainder is no valid tv_nsec.
// The access time is set to the same value.
void ScratchDir::setTime(const std::string& path, int64_t mtimeNs) {
  auto asTimespec = [](int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  };
  timespec times[2] = {asTimespec(mtimeNs), asTimespec(mtimeNs)};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << std::strerror(errno);
}

std::vector<std::string> ScratchDir::names(std::string_view dir) const {
  std::vector<std::string> out;
  DIR* d = ::opendir(at(dir).c_str());
  // A directory that cannot be opened gives the same empty list as an empty one.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string patternBytes(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    // A xorshift step, of which the low byte is kept. The seed must not be 0: each shift and xor
    // maps 0 to 0, and all bytes would be the same. With one seed, a shorter result is a prefix of
    // a longer one.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

}  // namespace peekfs::testing
