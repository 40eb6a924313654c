// Where get writes: local directories held by descriptor, and files written
// to a temporary file first. Below the destination the user named, nothing
// is looked up through a symbolic link: directories are opened and made
// relative to the descriptor of the one holding them (O_NOFOLLOW,
// O_DIRECTORY), and reopened from the destination's root with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (openat2, where the kernel has it;
// else one component at a time with O_NOFOLLOW). A link found there, or one
// swapped in during the copy, is refused, never followed; only the
// destination the user named is followed when it is a link, as cp does.
//
// A file's bytes go to an unnamed temporary file (O_TMPFILE) in its
// directory, or a named one (".peekfs-XXXXXX", removed on a signal) where the
// file system has no unnamed files. Once every byte arrived:
//   - a new file: the temporary file takes the name;
//   - an existing regular file: its bytes are replaced in place (copied from
//     the temporary file within the local machine), so that it keeps its
//     inode, owner, mode and every hard link to it, as cp keeps them;
//   - anything else that exists (a device, a pipe, a socket) is written
//     through from the start, with no temporary file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"

namespace peekfs::cli {

// An open local directory. Movable; closes its descriptor.
class LocalDir {
 public:
  // Opens `path` as the user named it: links in it are followed.
  static Result<LocalDir> openNamed(const std::string& path);
  // Opens the directory `relative` ("a/b"; "" is `root` itself) below
  // `root`, following no link and never leaving `root`.
  static Result<LocalDir> openBelow(const LocalDir& root, std::string_view relative);

  // Makes the directory `name` here (unless one is there already) and opens
  // it, following no link: a link, file or anything else in the way fails.
  // `mode` is what mkdir gets (the umask applies).
  Result<LocalDir> makeChild(std::string_view name, mode_t mode = 0777) const;

  LocalDir(LocalDir&& other) noexcept;
  LocalDir& operator=(LocalDir&& other) noexcept;
  LocalDir(const LocalDir&) = delete;
  LocalDir& operator=(const LocalDir&) = delete;
  ~LocalDir();

  int fd() const { return fd_; }
  // The directory's path, for messages.
  const std::string& path() const { return path_; }
  // `path()` + "/" + `name`, for messages.
  std::string pathOf(std::string_view name) const;

 private:
  LocalDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// What becomes of the destination file.
enum class FileFate : uint8_t {
  kCreate,        // nothing there: a temporary file takes the name
  kReplaceBytes,  // a regular file: its bytes are replaced in place
  kWriteThrough,  // a device, pipe or socket: written as it is
};

// One destination file, from open to commit. Not copyable.
class FileDestination {
 public:
  // Decides how to write `name` in `dir`. With `followLink` (the destination
  // the user named) a link there is followed to what it points to; else a
  // link is refused. A directory there fails with EISDIR.
  static Result<FileDestination> open(const LocalDir& dir, const std::string& name,
                                      bool followLink);

  FileDestination(FileDestination&& other) noexcept;
  FileDestination& operator=(FileDestination&&) = delete;
  ~FileDestination();

  FileFate fate() const { return fate_; }
  const std::string& path() const { return shown_; }

  Status write(std::span<const uint8_t> data);
  // Where write() writes, for data moved in by splice instead (which
  // advances the file offset as write() does).
  int fd() const { return fd_; }
  // Finishes the file. A new file gets the permission bits of `remoteMode`
  // (a mode word) less the umask; an existing one keeps its own. With
  // `preserve`, either gets all of them, the set-user-id, set-group-id and
  // sticky bits too where the user may set them, and `mtimeNs`.
  Status commit(uint32_t remoteMode, int64_t mtimeNs, bool preserve);
  // Drops what was written; an existing file is left as it was.
  void discard();

 private:
  FileDestination() = default;
  Status openTemporary();
  Status nameTemporary();
  Status replaceBytes(uint32_t remoteMode, int64_t mtimeNs, bool preserve);

  int dirFd_ = -1;            // owned: a duplicate of the directory's descriptor
  std::string name_;          // the final name in dirFd_
  std::string shown_;         // the final path, for messages
  std::string temp_;          // a named temporary file in dirFd_; empty when there is none
  std::string tempOnSignal_;  // its path as the signal handler removes it
  int fd_ = -1;
  bool unnamed_ = false;  // fd_ is an O_TMPFILE file with no name yet
  FileFate fate_ = FileFate::kCreate;
  std::unique_lock<std::mutex> turn_;  // held while a named temporary file exists
};

// Makes the symbolic link `name` in `dir` holding `target`, as cp -a copies
// a link: a file or link of that name is replaced, a directory is not. The
// target is stored as text, never looked at or followed; one holding a NUL
// byte, or empty, cannot be stored and is refused. With `mtimeNs` the link
// itself gets that time.
Status makeLink(const LocalDir& dir, const std::string& name, const std::string& target,
                std::optional<int64_t> mtimeNs);

// True when anything (a link too) has the name `name` in `dir`.
bool existsIn(const LocalDir& dir, const std::string& name);
// Sets the permission bits of `modeWord` (and, with `special`, the
// set-user-id, set-group-id and sticky bits, dropped where the user may not
// set them) and, unless negative, the time `mtimeNs` on the open file `fd`.
Status applyMode(int fd, uint32_t modeWord, bool special);
Status applyTime(int fd, int64_t mtimeNs);
// The process's umask, read once (reading it means setting it for a moment).
mode_t processUmask();

}  // namespace peekfs::cli
