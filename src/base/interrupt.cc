/*
 * Breaks a thread's blocking call by signalling its id, which needs the handler installed and the
 * signal unblocked there.
 */
#include "base/interrupt.h"

#include <unistd.h>

#include <pthread.h>

namespace peekfs {
namespace {

void onInterrupt(int) {}

}  // namespace

bool interruptHandlerInstalled() {
  // The first answer, even a failure, is kept for the process's life.
  static const bool installed = [] {
    struct sigaction old {};
    if (::sigaction(kInterruptSignal, nullptr, &old) != 0) return false;
    bool untouched = (old.sa_flags & SA_SIGINFO) == 0 &&
                     (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN);
    if (!untouched) return false;
    struct sigaction action {};
    // An ignored signal would not interrupt a read; a caught one does.
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    return ::sigaction(kInterruptSignal, &action, nullptr) == 0;
  }();
  return installed;
}

bool interruptibleHere() {
  sigset_t blocked;
  // A null set only queries the mask.
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return false;
  return sigismember(&blocked, kInterruptSignal) == 0;
}

int currentThreadId() {
  thread_local const int id = static_cast<int>(::gettid());
  return id;
}

void interruptThread(int tid) {
  (void)::tgkill(::getpid(), tid, kInterruptSignal);
}

}  // namespace peekfs
