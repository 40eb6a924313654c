/*
 * Holds a process group and a file path in globals, where the signal handler finds them; both
 * setters install that handler on first use.
 */
#include "client/cli/signals.h"

#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace peekfs::cli {
namespace {

// Only async-signal-safe calls touch these in the handler.
std::atomic<pid_t> groupToEnd{0};
char fileToRemove[PATH_MAX];
std::atomic<bool> haveFile{false};

void onSignal(int sig) {
  pid_t group = groupToEnd.load();
  // A negative pid addresses the whole group. Zero must be kept out, since kill(0) would signal
  // our own group.
  if (group > 0) (void)kill(-group, SIGTERM);
  if (haveFile.load()) (void)unlink(fileToRemove);
  signal(sig, SIG_DFL);
  raise(sig);
}

void installOnce() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    // A signal ignored by whoever started us stays ignored.
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    signal(sig, onSignal);
  }
}

}  // namespace

void endGroupOnSignal(pid_t group) {
  installOnce();
  groupToEnd.store(group);
}

bool removeOnSignal(const char* path) {
  installOnce();
  // Lowered before the path is rewritten, so that a signal in between does not unlink a
  // half-copied name.
  haveFile.store(false);
  if (path == nullptr) return true;
  size_t n = strlen(path);
  if (n >= sizeof fileToRemove) return false;
  memcpy(fileToRemove, path, n + 1);
  haveFile.store(true);
  return true;
}

}  // namespace peekfs::cli
