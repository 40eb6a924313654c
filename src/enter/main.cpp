// peekfs-enter: starts the peekfs-helper that sits beside it, after one of
// the two things the helper itself never does:
//
//   peekfs-enter root PID   serve the root file system of process PID: the
//                           helper runs with that process's root as its own,
//                           so that its paths, absolute links and mounts
//                           resolve as they do for the process. A throw-away
//                           container that shares a container's processes
//                           reads that container without writing into it.
//   peekfs-enter unlink     remove this program, the helper and the
//                           directory they were copied into, so that a
//                           helper copied into a container leaves nothing
//                           behind, however the session ends.
//
// The helper is opened first and started from that descriptor, with no
// arguments and an empty environment. Failures are said on standard error
// (the helper's standard output is the protocol) with exit status 126.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kCannotStart = 126;
constexpr const char* kHelperName = "peekfs-helper";

[[noreturn]] void fail(const std::string& what, int err) {
  std::string line = "peekfs-enter: " + what;
  if (err != 0) line += std::string(": ") + strerror(err);
  line += "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  _exit(kCannotStart);
}

[[noreturn]] void usage() {
  fail("usage: peekfs-enter root PID | peekfs-enter unlink (called by peekfs)", 0);
}

// The folder this program was started from: it is always started by an
// absolute path, which needs no /proc to read.
std::string ownFolder(const char* argv0) {
  std::string self = argv0 == nullptr ? "" : argv0;
  size_t slash = self.rfind('/');
  if (self.empty() || self[0] != '/' || slash == std::string::npos) {
    fail("start me by my absolute path", 0);
  }
  return self.substr(0, slash == 0 ? 1 : slash);
}

// Enters the root of process `pid` (needs CAP_SYS_CHROOT, and CAP_SYS_PTRACE
// unless the process is ours in every respect).
void enterRootOf(const char* pidText) {
  char* end = nullptr;
  long pid = strtol(pidText, &end, 10);
  if (*pidText == '\0' || *end != '\0' || pid <= 0) usage();
  std::string root = "/proc/" + std::to_string(pid) + "/root";
  if (chroot(root.c_str()) != 0) {
    int err = errno;
    std::string hint = err == EPERM || err == EACCES
                           ? " (this needs the capabilities SYS_CHROOT and SYS_PTRACE)"
                           : "";
    fail("cannot enter the root file system of process " + std::to_string(pid) + hint, err);
  }
  if (chdir("/") != 0) fail("cannot change into the new root", errno);
}

// Removes the copied files; the helper is already open, and a running
// program may lose its name.
void removeCopy(const std::string& folder, const char* self) {
  std::string helper = folder + "/" + kHelperName;
  for (const std::string& path : {helper, std::string(self)}) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove " + path, errno);
  }
  if (rmdir(folder.c_str()) != 0) fail("cannot remove " + folder, errno);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  std::string folder = ownFolder(argv[0]);
  std::string helper = folder + "/" + kHelperName;
  int fd = open(helper.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + helper, errno);
  std::string mode = argv[1];
  if (mode == "root" && argc == 3) {
    enterRootOf(argv[2]);
  } else if (mode == "unlink" && argc == 2) {
    removeCopy(folder, argv[0]);
  } else {
    usage();
  }
  char name[] = "peekfs-helper";
  char* helperArgv[] = {name, nullptr};
  char* noEnvironment[] = {nullptr};
  // A descriptor closed on exec is fine for a static program: nothing needs
  // to open it again by name after the exec.
  syscall(SYS_execveat, fd, "", helperArgv, noEnvironment, AT_EMPTY_PATH);
  fail("cannot start " + helper, errno);
}
