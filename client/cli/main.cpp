// The peekfs command line: reads files of a machine or container through a
// peekfs-helper reached by any command that connects standard input and output.
#include <malloc.h>

#include "client/cli/run.h"

#ifdef PEEKFS_STATIC_FUSE
// libfuse loads its optional modules with dlopen, which a static program
// cannot do reliably. The mount never asks for a module (unknown mount
// options are refused), so the static link routes dlopen here: it fails.
extern "C" void* __wrap_dlopen(const char*, int) {
  return nullptr;
}
#endif

int main(int argc, char** argv) {
  // File data arrives in frames of up to 16 MiB, several at a time: keep such
  // buffers in the heap for reuse rather than mapping and faulting them anew.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return peekfs::cli::run(argc, argv);
}
