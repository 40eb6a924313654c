// Interrupting a thread that waits in a blocking read(2), for readers that
// would rather make one blocking call per read than poll first.
//
// The signal is SIGURG, whose default action is to do nothing, so a stray
// one harms no process that does not handle it. Its handler does nothing
// either and is installed without SA_RESTART: a read it interrupts fails
// with EINTR, and the reader looks again at why it should stop.
#pragma once

#include <signal.h>

namespace peekfs {

inline constexpr int kInterruptSignal = SIGURG;

// Installs the handler, once per process. False when the signal has a
// handler of someone else's, which is left alone: then no read can be
// interrupted, and readers must poll. Safe for concurrent use.
bool interruptHandlerInstalled();

// True when the calling thread does not block kInterruptSignal, so that a
// signal sent to it interrupts its read (one rt_sigprocmask call).
bool interruptibleHere();

// The calling thread's id, for interruptThread; cached per thread.
int currentThreadId();

// Sends kInterruptSignal to the thread `tid` of this process.
void interruptThread(int tid);

}  // namespace peekfs
