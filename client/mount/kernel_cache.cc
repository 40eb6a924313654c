// The kernel's own cache of names, filled at start from the listings made
// then: the kernel reads a directory's first entries with their attributes
// and holds a name for each, so that the lookups that follow need no
// request while those names are believed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"
#include "client/mount/filesystem.h"

namespace peekfs::mount {
namespace {

// One read of a directory, as a tool's first read is: the kernel asks for
// as many entries (with their attributes) as fit, and only the first read
// of a directory brings attributes.
constexpr size_t kFillReadBytes = 32 * 1024;
// Subdirectories of the root read at most.
constexpr size_t kMaxFilledDirs = 64;
// How long the listings made at start are waited for at most, beside half
// the cache time (past which they are hardly worth giving the kernel): the
// mount is reported in place only after this.
constexpr auto kMaxFillWait = std::chrono::seconds(5);

// Reads the first entries of the directory at `path` through the kernel;
// gives the names of the subdirectories among them.
std::vector<std::string> readFirstEntries(const std::string& path) {
  std::vector<std::string> dirs;
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0 &&
         errno == EINTR) {
  }
  if (fd < 0) return dirs;
  std::vector<char> buf(kFillReadBytes);
  ssize_t n;
  while ((n = ::getdents64(fd, buf.data(), buf.size())) < 0 && errno == EINTR) {
  }
  closeQuietly(fd);
  for (ssize_t at = 0; at < n;) {
    dirent64 e;
    std::memcpy(&e, buf.data() + at, std::min(sizeof e, static_cast<size_t>(n - at)));
    if (e.d_reclen == 0) break;
    std::string name(buf.data() + at + offsetof(dirent64, d_name));
    at += e.d_reclen;
    if (e.d_type == DT_DIR && name != "." && name != "..") dirs.push_back(std::move(name));
  }
  return dirs;
}

}  // namespace

void RemoteFs::fillKernelCache(const std::string& mountpoint) {
  if (!listAhead_ || dead()) return;
  if (!listAhead_->awaitIdle(Clock::now() +
                             std::min<Clock::duration>(kMaxFillWait, settings_.cacheTimeout / 2))) {
    return;
  }
  std::optional<NodeView> root = nodes_.find(kRootIno, Clock::now());
  if (!root || !listings_.get(root->path, Clock::now())) return;
  filler_ = gettid();
  std::vector<std::string> dirs = readFirstEntries(mountpoint);
  if (dirs.size() > kMaxFilledDirs) dirs.resize(kMaxFilledDirs);
  for (const std::string& name : dirs) {
    // Only what the start listed: reading another would list it now.
    if (!listings_.get(childPath(root->path, name), Clock::now())) continue;
    (void)readFirstEntries(mountpoint + "/" + name);
  }
  filler_ = 0;
}

}  // namespace peekfs::mount
