/*
 * Wraps the POSIX file calls so that each is repeated after a signal interrupts it and a failure
 * comes back as a Status with an error number. Opened descriptors are plain ints that the caller
 * must close. A descriptor from openForReading stays non-blocking until clearNonBlocking is
 * called, which handleOpen does after checking the file's kind.
 */
#include "files/syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace peekfs {
namespace {

// Repeats `call` while it fails with EINTR; gives its last result.
template <class Call>
auto retryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace

Result<int> openForReading(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  int fd = retryInterrupted(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
  if (fd < 0) return Status::System(errno, "open");
  return fd;
}

Result<int> openDirectory(const std::string& path) {
  int fd = retryInterrupted(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOCTTY); });
  if (fd < 0) return Status::System(errno, "open");
  return fd;
}

Result<struct stat> statFollowing(const std::string& path) {
  struct stat st {};
  if (retryInterrupted([&] { return ::stat(path.c_str(), &st); }) != 0) {
    return Status::System(errno, "stat");
  }
  return st;
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (retryInterrupted([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    return Status::System(errno, "lstat");
  }
  return st;
}

Result<std::string> readLink(const std::string& path, size_t maxBytes) {
  // A target fits in PATH_MAX on every local file system; grow only for
  // the rare one that holds more.
  std::string target(std::min<size_t>(4096, maxBytes + 1), '\0');
  for (;;) {
    ssize_t n =
        retryInterrupted([&] { return ::readlink(path.c_str(), target.data(), target.size()); });
    if (n < 0) return Status::System(errno, "readlink");
    // readlink cuts a long target without an error, so only a result shorter than the buffer is
    // known to be whole.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    // With maxBytes 5000 the buffer goes from 4096 to 5001 bytes: a 5000-byte target still fits, a
    // longer one fills it and is refused.
    if (target.size() > maxBytes) return Status::System(ENAMETOOLONG, "readlink");
    target.resize(std::min(target.size() * 2, maxBytes + 1));
  }
}

Result<struct stat> statFile(int fd) {
  struct stat st {};
  if (retryInterrupted([&] { return ::fstat(fd, &st); }) != 0) {
    return Status::System(errno, "stat");
  }
  return st;
}

Status clearNonBlocking(int fd) {
  int flags = retryInterrupted([&] { return ::fcntl(fd, F_GETFL); });
  if (flags < 0) return Status::System(errno, "fcntl");
  // F_SETFL replaces the status flags, so the others are read first and passed back.
  if (retryInterrupted([&] { return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); }) != 0) {
    return Status::System(errno, "fcntl");
  }
  return Status::Ok();
}

}  // namespace peekfs
