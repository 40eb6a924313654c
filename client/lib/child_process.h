// The program at the far end of a connection (the helper itself, or
// `docker exec -i ...`, `ssh host peekfs-helper`, ...): started with pipes on
// its standard input and output, in a process group of its own, waited for
// through a pidfd, and ended together with everything it started.
//
// It knows nothing of frames: Connection speaks the protocol over the two
// pipe ends that spawn() hands back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace peekfs::client {

struct SpawnOptions {
  // Run the command under this user and group (requires privilege); tests
  // use it to run the helper unprivileged.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Leave the child's standard error connected to ours (else /dev/null).
  bool inheritStderr = true;
};

struct ExitStatus {
  bool signaled = false;  // true: `value` is the signal number; false: the exit code
  int value = 0;
};

struct SpawnedChild;

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with argv, its standard input and
  // output connected to pipes whose other ends are handed back (both
  // close-on-exec; ours of its output is widened for large replies). The
  // child gets SIGPIPE at its default action.
  static Result<SpawnedChild> spawn(const std::vector<std::string>& argv,
                                    const SpawnOptions& options = {});
  // Ends the child and its process group if they still run, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's pid, which is also its process group: the command runs in a
  // group of its own, so that everything it starts can be ended together.
  pid_t pid() const { return pid_; }
  // Waits for the child to exit; then ends what it left running of its group.
  // REQUIRES: not called concurrently with stop() or itself.
  Result<ExitStatus> wait(std::chrono::milliseconds timeout);
  // Gives the child `grace` to exit by itself (after its input was closed,
  // say), then ends its whole process group (SIGTERM, then SIGKILL) and
  // reaps it. Gives how the command itself ended.
  // REQUIRES: not called concurrently with wait() or itself.
  ExitStatus stop(std::chrono::milliseconds grace);
  // How the child ended, once it has been reaped.
  std::optional<ExitStatus> exitStatus() const { return exit_; }

 private:
  explicit ChildProcess(pid_t pid);
  // Whether the child has exited by `deadline`, leaving it unreaped.
  bool exitedBy(std::chrono::steady_clock::time_point deadline);
  void reap();

  pid_t pid_;
  int pidfd_ = -1;  // to wait for its exit; -1 where the kernel has none
  std::optional<ExitStatus> exit_;
};

// What spawn() gives: the running child and our ends of its pipes, which the
// caller owns.
struct SpawnedChild {
  std::unique_ptr<ChildProcess> process;
  int toChild = -1;    // the child's standard input
  int fromChild = -1;  // the child's standard output
};

}  // namespace peekfs::client
