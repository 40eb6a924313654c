// A budget of bytes that concurrent tasks take shares of before they
// allocate, so that the memory they hold together stays bounded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace peekfs {

class ByteBudget {
 public:
  // A share of the budget, given back when it is destroyed.
  class Share {
   public:
    Share() = default;
    ~Share() { release(); }
    Share(Share&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
      other.bytes_ = 0;
    }
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    size_t bytes() const { return bytes_; }
    // Makes the share at least `total` bytes (at most the whole budget),
    // waiting for others to give bytes back. A share that has to wait gives
    // its own bytes back first and takes the new total in one step, so that
    // tasks waiting for more can never hold each other up.
    // REQUIRES: the share was taken from a budget.
    void growTo(size_t total);
    // Makes the share at least `total` bytes (at most the whole budget) if
    // that needs no waiting, and tells whether it did; the share is unchanged
    // otherwise. For a task that would rather drop what it holds than wait
    // while holding it.
    // REQUIRES: the share was taken from a budget.
    [[nodiscard]] bool tryGrowTo(size_t total);
    void release();

   private:
    friend class ByteBudget;
    Share(ByteBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    ByteBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  explicit ByteBudget(size_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // A share of `bytes` (at most the whole budget), waiting until they are free.
  // REQUIRES: the caller holds no other share of this budget.
  Share take(size_t bytes);
  size_t capacity() const { return capacity_; }
  // Bytes currently held by shares.
  size_t used();

 private:
  void giveBack(size_t bytes);

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable freed_;
  size_t used_ = 0;  // guarded by mu_
};

// Large reply buffers, mapped from the system rather than taken from the
// heap: kept for reuse while the session is busy (faulting fresh pages in for
// every large READ is slow) and unmapped by release() once it is idle, so an
// idle process keeps none of them. Those in use are bounded by the budget
// shares their users hold; the pool keeps all it has mapped, in use or free,
// within `mappedLimit` whenever a free buffer can be given up to stay there.
// Safe for concurrent use.
class BufferPool {
 public:
  // A buffer from the pool, handed back when destroyed.
  class Buffer {
   public:
    Buffer() = default;
    ~Buffer() { reset(); }
    Buffer(Buffer&& other) noexcept { *this = std::move(other); }
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Empty when the system had no memory to give.
    bool empty() const { return data_ == nullptr; }
    // At least the size asked for; the contents are left as they were.
    std::span<uint8_t> span() const { return {data_, size_}; }
    void reset();

   private:
    friend class BufferPool;
    BufferPool* pool_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
  };

  explicit BufferPool(size_t mappedLimit) : limit_(mappedLimit) {}
  // REQUIRES: every Buffer was handed back.
  ~BufferPool() { release(); }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of at least `bytes`: a free one when one is large enough, else a
  // new mapping (never zero-filled here). Empty when no memory could be mapped.
  Buffer get(size_t bytes);
  // Unmaps every free buffer.
  void release();
  // Bytes mapped, in use or free.
  size_t mapped();

 private:
  struct Block {
    uint8_t* data;
    size_t size;
  };
  void giveBack(Block block);

  const size_t limit_;
  std::mutex mu_;
  std::vector<Block> free_;  // guarded by mu_
  size_t mapped_ = 0;        // guarded by mu_
};

}  // namespace peekfs
