// System-call wrappers that retry on EINTR and finish partial transfers.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/status.h"

namespace peekfs {

// Writes every byte of `data` to `fd`, continuing after partial writes and
// interrupted calls, and waiting when a non-blocking descriptor is full.
// A write to a pipe nobody reads raises SIGPIPE as usual.
Status writeAll(int fd, std::span<const uint8_t> data);

// As writeAll, for the pieces of `parts` in order, in one writev call when
// the output takes them all at once. `parts` is used up as scratch space.
Status writeAllVector(int fd, std::span<iovec> parts);

// Positional reads from `offset` until `buf` is full or the end of the file,
// retrying on EINTR; no file position is used, so threads may share `fd`.
// Gives the number of bytes read (less than buf.size() only at the end of the file).
Result<size_t> preadFull(int fd, std::span<uint8_t> buf, int64_t offset);

// close(2) whose result is ignored on purpose; EINTR is not retried because
// the descriptor is released either way on Linux.
void closeQuietly(int fd);

// A private pipe that holds a file's pages on their way to an output, so that
// READ data reaches the output without being copied through this process:
// the pipe's fill says how many bytes the reply carries before its header is
// written. Not safe for concurrent use; one user at a time.
class StagingPipe {
 public:
  // A pipe of `bytes` if the system allows it, else of the largest size it
  // allows down to 64 KiB, else of its default size; check ok().
  explicit StagingPipe(size_t bytes);
  ~StagingPipe();
  StagingPipe(const StagingPipe&) = delete;
  StagingPipe& operator=(const StagingPipe&) = delete;

  bool ok() const { return write_ >= 0; }
  // Bytes the pipe holds for certain: a buffer per page touched.
  size_t capacity() const { return capacity_; }
  // True when `length` bytes from `offset` fit whatever their alignment.
  bool fits(uint64_t offset, size_t length) const;
  size_t staged() const { return staged_; }

  enum class Fill {
    kFull,         // every byte asked for is staged
    kEndOfFile,    // the file ended first: staged() is all there is
    kUnsupported,  // the file cannot be spliced and nothing was staged
    kStopped,      // the pipe is full or the file gave an error after staged() bytes
  };
  // Moves up to `length` bytes of `fd` from `offset` into the pipe, without
  // moving the file position. REQUIRES: staged() == 0.
  Fill fill(int fd, uint64_t offset, size_t length, int& error);
  // Moves everything staged to `out`, waiting while `out` is full. When `out`
  // cannot take spliced data, copies it through a small buffer instead.
  Status drainTo(int out);
  // Moves the first min(buf.size(), staged()) staged bytes into `buf`.
  Status drainInto(std::span<uint8_t> buf);
  // Drops whatever is staged (a reply that was not sent); false when that
  // failed and the pipe cannot be used again.
  bool discard();

 private:
  int read_ = -1;
  int write_ = -1;
  size_t capacity_ = 0;
  size_t staged_ = 0;
};

// A few staging pipes that the threads of a session share: pipes cost
// descriptors and count against the user's pipe memory, and one output needs
// few of them to stay busy. Safe for concurrent use.
class StagingPipes {
 public:
  // Up to `count` pipes of `bytes` each, made when first needed.
  StagingPipes(size_t count, size_t bytes);
  StagingPipes(const StagingPipes&) = delete;
  StagingPipes& operator=(const StagingPipes&) = delete;

  // A pipe lent until the lease ends; whatever it still holds then is dropped.
  class Lease {
   public:
    Lease() = default;
    ~Lease() { reset(); }
    Lease(Lease&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), pipe_(std::move(other.pipe_)) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    explicit operator bool() const { return pipe_ != nullptr; }
    StagingPipe& operator*() const { return *pipe_; }
    StagingPipe* operator->() const { return pipe_.get(); }
    void reset();

   private:
    friend class StagingPipes;
    StagingPipes* owner_ = nullptr;
    std::unique_ptr<StagingPipe> pipe_;
  };

  // A free pipe, or a new one while fewer than `count` exist; an empty lease
  // when all are lent or none can be made, and the caller copies instead
  // (never waiting here: a caller may hold memory others wait for).
  Lease acquire();

 private:
  void giveBack(std::unique_ptr<StagingPipe> pipe);

  const size_t count_;
  const size_t bytes_;
  std::mutex mu_;
  std::vector<std::unique_ptr<StagingPipe>> free_;  // guarded by mu_
  size_t made_ = 0;                                 // guarded by mu_: pipes that exist
  bool cannotMake_ = false;                         // guarded by mu_
};

}  // namespace peekfs
