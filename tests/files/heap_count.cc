/*
 * Keeps a running total of heap bytes and its highest value, so tests can measure memory use.
 * Allocations arrive through replaced operator new and delete, or through allocator hooks under
 * ThreadSanitizer, and both ways end in added and removed.
 */
#include "heap_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define PEEKFS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PEEKFS_TSAN 1
#endif
#endif

#ifdef PEEKFS_TSAN
#include <sanitizer/allocator_interface.h>
#endif

namespace peekfs::testing {
namespace {

std::atomic<size_t> held{0};
std::atomic<size_t> peak{0};

void added(size_t bytes) {
  size_t now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  size_t top = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads top, so the loop ends once the peak is at least now. With now = 150
  // and top = 120 it stores 150, unless another thread has already put 180 there.
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
}

void removed(size_t bytes) {
  held.fetch_sub(bytes, std::memory_order_relaxed);
}

#ifdef PEEKFS_TSAN
// ThreadSanitizer's runtime defines operator new itself; its allocator calls
// these hooks for every allocation instead.
void onMalloc(const volatile void*, size_t size) {
  added(size);
}
void onFree(const volatile void* p) {
  removed(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}
[[maybe_unused]] const bool hooked = [] {
  return __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
}();
#endif

}  // namespace

size_t heapBytes() {
  return held.load(std::memory_order_relaxed);
}

size_t heapPeak() {
  return peak.load(std::memory_order_relaxed);
}

void resetHeapPeak() {
  // Restarts from the bytes still held, not from zero, so the peak never starts below current use.
  peak.store(held.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace peekfs::testing

#ifndef PEEKFS_TSAN
namespace {

void* take(size_t size) {
  // malloc(0) may return null, which operator new must not do.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // The usable size can be asked for again at release, so both sides count the same amount.
  peekfs::testing::added(malloc_usable_size(p));
  return p;
}

void give(void* p) noexcept {
  if (p == nullptr) return;
  peekfs::testing::removed(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// The replaceable forms that the others (array, nothrow) fall back on.
void* operator new(size_t size) {
  return take(size);
}
void operator delete(void* p) noexcept {
  give(p);
}
void operator delete(void* p, size_t) noexcept {
  give(p);
}
#endif
