// peekfs-helper: serves read-only file requests on standard input and writes
// the replies to standard output. It takes no arguments, reads no settings
// and writes nothing else anywhere.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/std_descriptors.h"
#include "session/server.h"

namespace {

// Every OPEN holds a descriptor until its CLOSE; allow as many as permitted.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

// A reader that went away must end the process by SIGPIPE, even when the
// parent started us with the signal ignored or blocked.
void restoreBrokenPipeSignal() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Request payloads and LIST bodies are up to 16 MiB and several are alive at
// once. Blocks of 1 MiB and more are mapped on their own and unmapped when
// freed: kept in the heap, they stayed resident after they were freed (a
// thread arena gives memory back only when the free space at its top passes
// the trim threshold, and trimming when idle did not reach it), so a busy
// session held far more than its memory budget and an idle one kept tens of
// MiB. The cost is faulting those pages in anew (about 8% on a LIST of
// 10,000 entries). READ buffers do not come from the heap: the session keeps
// its own pool of them. One arena for all threads: trimming gives back the
// free space at the top of the main heap only, and a second arena kept its
// top resident (up to 12 MiB after a burst of LISTs, more on a busy machine,
// where requests spread over the arenas differently).
void configureAllocator() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace

int main() {
  // So a closed input reads as an immediate end of input, and replies to a
  // closed output are discarded, in any root, with or without /dev/null.
  unsigned wasClosed = peekfs::ensureStandardDescriptors();
  raiseOpenFileLimit();
  restoreBrokenPipeSignal();
  configureAllocator();
  // Never destroyed: request tasks may still be running when the input ends,
  // and they are not awaited.
  int out = (wasClosed & peekfs::kStdoutWasClosed) ? peekfs::kDiscardReplies : STDOUT_FILENO;
  peekfs::Server* server = peekfs::NewServer(out).release();
  server->ServeThenExit(STDIN_FILENO);
}
