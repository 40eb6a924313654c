#include "client/cli/signals.h"

#include <limits.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace peekfs::cli {
namespace {

// Only async-signal-safe calls touch these in the handler.
std::atomic<pid_t> groupToEnd{0};
char fileToRemove[PATH_MAX];
std::atomic<bool> haveFile{false};
std::atomic<bool> signalled{false};
// Whether this thread registered fileToRemove.
thread_local bool fileIsOurs = false;

// How long the handler waits for another thread to be done with the file.
constexpr int kWaitSteps = 500;
constexpr long kWaitStepNs = 1000000;

void onSignal(int sig) {
  signalled.store(true);
  pid_t group = groupToEnd.load();
  if (group > 0) (void)kill(-group, SIGTERM);
  // Other threads go on running until the signal ends the process. One that
  // has registered its file may be about to make it: removed now, it would
  // be made after and outlive us. So it is let finish (it renames the file,
  // whole, or fails), and registers no other once it sees the signal.
  const timespec step{0, kWaitStepNs};
  for (int i = 0; i < kWaitSteps && haveFile.load() && !fileIsOurs; ++i) {
    (void)nanosleep(&step, nullptr);
  }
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
  haveFile.store(false);
  fileIsOurs = false;
  if (path == nullptr) return true;
  size_t n = strlen(path);
  if (n >= sizeof fileToRemove) return false;
  memcpy(fileToRemove, path, n + 1);
  fileIsOurs = true;
  haveFile.store(true);
  return true;
}

bool interruptedBySignal() {
  // After the registration above: the handler sets the flag before it looks
  // at the registration, so one of the two sees the other.
  return signalled.load();
}

}  // namespace peekfs::cli
