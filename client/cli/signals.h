// What an interrupting signal (SIGINT, SIGTERM, SIGHUP) must not leave
// behind: the transport's processes, and a half-written temporary file. The
// handler ends the transport's process group, removes the file, and then
// lets the signal end this process as it would have.
#pragma once

#include <sys/types.h>

namespace peekfs::cli {

// The process group to end on a signal; 0 for none.
void endGroupOnSignal(pid_t group);
// The file to remove on a signal; nullptr for none. Gives false when the
// path is too long to keep (then it is not removed on a signal).
bool removeOnSignal(const char* path);
// Whether an interrupting signal has come. Asked after removeOnSignal and
// before the file is made: when it gives true, the file must not be made
// (the handler may have looked for it already). A signal's handler in
// another thread lets the thread that registered a file finish with it
// (for a while) before removing it. The file is registered by one thread at
// a time.
bool interruptedBySignal();

}  // namespace peekfs::cli
