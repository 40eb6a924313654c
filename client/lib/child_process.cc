#include "client/lib/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/io.h"

namespace peekfs::client {
namespace {

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(char* const* argv, int stdinFd, int stdoutFd, const SpawnOptions& o) {
  signal(SIGPIPE, SIG_DFL);
  // A group of its own, so that ending the group ends whatever the command
  // starts (the shell of --via, docker, ssh, ...).
  (void)setpgid(0, 0);
  // When this process runs with 0 or 1 closed, the pipes may be 0 or 1
  // themselves: dup2 onto itself would keep close-on-exec, and the first dup2
  // could overwrite the second's source. Copies above 2 avoid both.
  stdinFd = fcntl(stdinFd, F_DUPFD_CLOEXEC, 3);
  stdoutFd = fcntl(stdoutFd, F_DUPFD_CLOEXEC, 3);
  if (stdinFd < 0 || stdoutFd < 0) _exit(127);
  if (dup2(stdinFd, 0) < 0 || dup2(stdoutFd, 1) < 0) _exit(127);
  if (!o.inheritStderr) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
  }
  // Dropping to another user drops our supplementary groups too (a failure
  // only means we were not privileged, and then setgid/setuid decide).
  if (o.gid || o.uid) (void)setgroups(0, nullptr);
  if (o.gid && setgid(*o.gid) != 0) _exit(126);
  if (o.uid && setuid(*o.uid) != 0) _exit(126);
  execvp(argv[0], argv);
  _exit(127);
}

// Starts the command without copying this process, as fork would (page
// tables and copy-on-write faults: most of a short command's start). Only
// for a child that keeps our user: posix_spawn cannot switch it.
// REQUIRES: stdinFd and stdoutFd above 2, close-on-exec.
int spawnChild(pid_t* pid, char* const* argv, int stdinFd, int stdoutFd, const SpawnOptions& o) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) return err;
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  if (!o.inheritStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own, as execChild makes; SIGPIPE back to its default.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  int err = posix_spawnp(pid, argv[0], &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

// Moves a descriptor above the standard ones (keeping close-on-exec), so
// that placing the child's 0 and 1 cannot overwrite one with the other.
[[nodiscard]] bool aboveStandard(int& fd) {
  if (fd > 2) return true;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  closeQuietly(fd);
  fd = moved;
  return true;
}

// A READ_DATA reply is up to 16 MiB; through the default 64 KiB pipe every
// MiB takes 16 hand-offs between helper and reader, and on a busy machine
// each one waits for the scheduler. 1 MiB is what an unprivileged process
// may ask for; if the kernel refuses, the default size still works.
void widenReplyPipe(int fd) {
  constexpr int kReplyPipeSize = 1 << 20;
  (void)fcntl(fd, F_SETPIPE_SZ, kReplyPipeSize);
}

// Milliseconds left until `deadline`, rounded up, for poll.
int millisUntil(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

Result<SpawnedChild> ChildProcess::spawn(const std::vector<std::string>& argv,
                                         const SpawnOptions& options) {
  if (argv.empty()) return Status::Invalid("no command to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return Status::System(errno, "pipe");
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    int err = errno;
    closeQuietly(toChild[0]);
    closeQuietly(toChild[1]);
    return Status::System(err, "pipe");
  }
  widenReplyPipe(fromChild[0]);
  pid_t pid = -1;
  int forkErr = 0;
  if (options.uid || options.gid) {
    pid = fork();
    if (pid == 0) execChild(args.data(), toChild[0], fromChild[1], options);
    forkErr = errno;
  } else if (!aboveStandard(toChild[0]) || !aboveStandard(fromChild[1])) {
    forkErr = errno;
  } else {
    forkErr = spawnChild(&pid, args.data(), toChild[0], fromChild[1], options);
    if (forkErr != 0) pid = -1;
  }
  closeQuietly(toChild[0]);
  closeQuietly(fromChild[1]);
  if (pid < 0) {
    closeQuietly(toChild[1]);
    closeQuietly(fromChild[0]);
    return Status::System(forkErr, "spawn");
  }
  // Also here, so that the group exists whichever side runs first (the child
  // may already have exec'd, and then this fails harmlessly).
  (void)setpgid(pid, pid);
  return SpawnedChild{std::unique_ptr<ChildProcess>(new ChildProcess(pid)), toChild[1],
                      fromChild[0]};
}

ChildProcess::ChildProcess(pid_t pid) : pid_(pid) {
  // Waiting for the child's exit polls this descriptor; kernels before 5.3
  // have none, and then waiting looks at the child every 2 ms.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
  if (!exit_) (void)stop(std::chrono::milliseconds(0));
  closeQuietly(pidfd_);
}

Result<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_) return *exit_;
  if (!exitedBy(std::chrono::steady_clock::now() + timeout)) {
    return Status::System(ETIMEDOUT, "helper did not exit in time");
  }
  (void)kill(-pid_, SIGKILL);  // what it left running of its group
  reap();
  return *exit_;
}

bool ChildProcess::exitedBy(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie: its pid, and so its process group,
    // cannot be reused before the group has been ended.
    int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno != EINTR) return true;  // nothing left to wait for
    if (r == 0 && info.si_pid == pid_) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (pidfd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // The pidfd becomes readable when the child exits.
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, millisUntil(deadline)) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

void ChildProcess::reap() {
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid_) {
    exit_ = ExitStatus{true, SIGKILL};
    return;
  }
  exit_ = WIFSIGNALED(status) ? ExitStatus{true, WTERMSIG(status)}
                              : ExitStatus{false, WEXITSTATUS(status)};
}

ExitStatus ChildProcess::stop(std::chrono::milliseconds grace) {
  if (exit_) return *exit_;  // its group was ended when it was reaped
  using Clock = std::chrono::steady_clock;
  if (!exitedBy(Clock::now() + grace)) {
    (void)kill(-pid_, SIGTERM);
    if (!exitedBy(Clock::now() + std::chrono::seconds(1))) (void)kill(-pid_, SIGKILL);
  }
  // The command has ended or is being killed; whatever else of its group is
  // still running goes with it.
  (void)kill(-pid_, SIGKILL);
  reap();
  return *exit_;
}

}  // namespace peekfs::client
