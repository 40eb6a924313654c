// The bytes this test program holds on the heap through operator new, for
// tests that compare what code holds with what it accounts for. Counted by a
// replacement of the global operator new and delete (heap_count.cc); bytes
// are the allocator's usable sizes, so growth policies show as they are.
#pragma once

#include <cstddef>

namespace peekfs::testing {

// Bytes held now, by all threads.
size_t heapBytes();
// The most held at once since the last resetHeapPeak().
size_t heapPeak();
// Starts a new peak from what is held now.
void resetHeapPeak();

}  // namespace peekfs::testing
