// Storage that hangs, as a stuck network mount does: a FUSE mount served by
// `peekfs mount -f`, whose serving process can be stopped (SIGSTOP). While it
// is stopped, every access below the mount point that needs the server waits
// in the kernel until the server continues.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace peekfs::testing {

class StoppableMount {
 public:
  // Mounts `source` (a local directory) at `mountpoint` with the `peekfs`
  // program at `cli`, attributes cached for `cacheSeconds`. error() tells
  // why it could not (no /dev/fuse, say).
  StoppableMount(const std::string& cli, const std::string& source, const std::string& mountpoint,
                 double cacheSeconds = 0);
  // Lets the server continue, unmounts, and waits for it to end.
  ~StoppableMount();
  StoppableMount(const StoppableMount&) = delete;
  StoppableMount& operator=(const StoppableMount&) = delete;

  // Empty once mounted; else why not.
  const std::string& error() const { return error_; }
  // Returns once the server has stopped, not merely been signalled.
  void stop();
  void resume();

 private:
  bool mounted() const;

  std::string mountpoint_;
  std::string error_;
  pid_t pid_ = -1;
};

// Whether `mountpoint` appears in this process's mount table.
bool isMountPoint(const std::string& mountpoint);

// Sends SIGSTOP to `pid` and returns once every one of its threads has
// stopped: until then a thread that has not yet taken the signal still runs
// (and may still answer a request). False when it cannot be stopped.
bool stopProcess(pid_t pid);

// Whether a process with this pid still exists (a zombie counts as gone).
bool processRuns(pid_t pid);

// Every process's pid and command line (its arguments, each ended by a NUL).
std::vector<std::pair<pid_t, std::string>> commandLines();

}  // namespace peekfs::testing
