#include "heap_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace peekfs::testing {
namespace {

std::atomic<size_t> held{0};
std::atomic<size_t> peak{0};

void* take(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  size_t bytes = malloc_usable_size(p);
  size_t now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  size_t top = peak.load(std::memory_order_relaxed);
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
  return p;
}

void give(void* p) noexcept {
  if (p == nullptr) return;
  held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

size_t heapBytes() {
  return held.load(std::memory_order_relaxed);
}

size_t heapPeak() {
  return peak.load(std::memory_order_relaxed);
}

void resetHeapPeak() {
  peak.store(held.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace peekfs::testing

// The replaceable forms that the others (array, nothrow) fall back on.
void* operator new(size_t size) {
  return peekfs::testing::take(size);
}
void operator delete(void* p) noexcept {
  peekfs::testing::give(p);
}
void operator delete(void* p, size_t) noexcept {
  peekfs::testing::give(p);
}
