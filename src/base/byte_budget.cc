/*
 * Bounds the memory that concurrent threads hold, in two independent parts with a mutex each.
 * ByteBudget only counts: a Share adds to used_ when taken or grown, waits on freed_ while the
 * capacity would be exceeded, and subtracts its bytes on release. BufferPool holds real mappings:
 * get() reuses a free block or maps a new one, and a Buffer's reset() hands it back to be kept or
 * unmapped.
 */
#include "base/byte_budget.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace peekfs {

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

void ByteBudget::Share::release() {
  if (budget_ != nullptr && bytes_ != 0) budget_->giveBack(bytes_);
  // budget_ stays set, so a released share can still grow again.
  bytes_ = 0;
}

void ByteBudget::Share::growTo(size_t total) {
  ByteBudget& b = *budget_;
  // Without this cap, a total above the capacity would wait forever.
  total = std::min(total, b.capacity_);
  if (total <= bytes_) return;
  std::unique_lock lock(b.mu_);
  if (b.used_ + (total - bytes_) <= b.capacity_) {
    b.used_ += total - bytes_;
    bytes_ = total;
    return;
  }
  // With a capacity of 100 and two shares of 50 both growing to 80, the first drops used_ to 50
  // and waits, the second then grows in place to 80, and the first gets its 80 once the second is
  // released.
  b.used_ -= bytes_;
  bytes_ = 0;
  b.freed_.notify_all();
  b.freed_.wait(lock, [&] { return b.used_ + total <= b.capacity_; });
  b.used_ += total;
  bytes_ = total;
}

bool ByteBudget::Share::tryGrowTo(size_t total) {
  ByteBudget& b = *budget_;
  total = std::min(total, b.capacity_);
  if (total <= bytes_) return true;
  std::lock_guard lock(b.mu_);
  if (b.used_ + (total - bytes_) > b.capacity_) return false;
  b.used_ += total - bytes_;
  bytes_ = total;
  return true;
}

ByteBudget::Share ByteBudget::take(size_t bytes) {
  bytes = std::min(bytes, capacity_);
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return used_ + bytes <= capacity_; });
  used_ += bytes;
  return Share(this, bytes);
}

size_t ByteBudget::used() {
  std::lock_guard lock(mu_);
  return used_;
}

void ByteBudget::giveBack(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
  }
  // Waiters want different amounts, so waking just one might pick one that still does not fit.
  freed_.notify_all();
}

BufferPool::Buffer& BufferPool::Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::exchange(other.pool_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void BufferPool::Buffer::reset() {
  if (data_ != nullptr) pool_->giveBack({data_, size_});
  pool_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

namespace {

size_t roundToPages(size_t bytes) {
  static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up: with 4096-byte pages, 1 gives 4096 and 4097 gives 8192.
  return (bytes + page - 1) / page * page;
}

void unmap(uint8_t* data, size_t size) {
  (void)::munmap(data, size);
}

}  // namespace

BufferPool::Buffer BufferPool::get(size_t bytes) {
  // mmap refuses a length of zero, so a request for no bytes gets one page.
  size_t size = roundToPages(std::max<size_t>(bytes, 1));
  std::vector<Block> surplus;
  Buffer buffer;
  {
    std::lock_guard lock(mu_);
    // The smallest free block that is large enough.
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->size >= size && (best == free_.end() || it->size < best->size)) best = it;
    }
    if (best != free_.end()) {
      buffer.pool_ = this;
      buffer.data_ = best->data;
      buffer.size_ = best->size;
      *best = free_.back();
      free_.pop_back();
      return buffer;
    }
    // None fits: give up free blocks to stay within the limit, then map.
    while (mapped_ + size > limit_ && !free_.empty()) {
      surplus.push_back(free_.back());
      mapped_ -= free_.back().size;
      free_.pop_back();
    }
    // Counted before the mapping exists, so that concurrent calls see it, and taken back if mmap
    // fails.
    mapped_ += size;
  }
  for (const Block& block : surplus) unmap(block.data, block.size);
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) {
    std::lock_guard lock(mu_);
    mapped_ -= size;
    return buffer;
  }
  buffer.pool_ = this;
  buffer.data_ = static_cast<uint8_t*>(data);
  buffer.size_ = size;
  return buffer;
}

void BufferPool::giveBack(Block block) {
  {
    std::lock_guard lock(mu_);
    // mapped_ still includes this block, so it is kept only while the whole total is within the
    // limit.
    if (mapped_ <= limit_) {
      try {
        free_.push_back(block);
        return;
      } catch (...) {
        // No room to note it: unmap it instead.
      }
    }
    mapped_ -= block.size;
  }
  unmap(block.data, block.size);
}

void BufferPool::release() {
  std::vector<Block> blocks;
  {
    std::lock_guard lock(mu_);
    blocks.swap(free_);
    for (const Block& block : blocks) mapped_ -= block.size;
  }
  for (const Block& block : blocks) unmap(block.data, block.size);
}

size_t BufferPool::mapped() {
  std::lock_guard lock(mu_);
  return mapped_;
}

}  // namespace peekfs
