#include "client/lib/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/io.h"

namespace peekfs::client {
namespace {

void ignoreBrokenPipeHere() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(char* const* argv, int stdinFd, int stdoutFd, const SpawnOptions& o) {
  signal(SIGPIPE, SIG_DFL);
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

// A READ_DATA reply is up to 16 MiB; through the default 64 KiB pipe every
// MiB takes 16 hand-offs between helper and reader, and on a busy machine
// each one waits for the scheduler. 1 MiB is what an unprivileged process
// may ask for; if the kernel refuses, the default size still works.
void widenReplyPipe(int fd) {
  constexpr int kReplyPipeSize = 1 << 20;
  (void)fcntl(fd, F_SETPIPE_SZ, kReplyPipeSize);
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::spawn(const std::vector<std::string>& argv,
                                                      const SpawnOptions& options) {
  if (argv.empty()) return Status::Invalid("no command to start");
  ignoreBrokenPipeHere();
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
  pid_t pid = fork();
  if (pid == 0) execChild(args.data(), toChild[0], fromChild[1], options);
  int forkErr = errno;
  closeQuietly(toChild[0]);
  closeQuietly(fromChild[1]);
  if (pid < 0) {
    closeQuietly(toChild[1]);
    closeQuietly(fromChild[0]);
    return Status::System(forkErr, "fork");
  }
  return std::unique_ptr<Connection>(new Connection(pid, toChild[1], fromChild[0]));
}

Connection::Connection(pid_t pid, int toChild, int fromChild)
    : pid_(pid), toChild_(toChild), fromChild_(fromChild) {
  reader_ = std::thread([this] { readLoop(); });
}

Connection::~Connection() {
  closeInput();
  closeOutput();
  if (!exit_) {
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Connection::readLoop() {
  BufferedInput in(fromChild_);
  for (;;) {
    Result<Frame> frame = readFrame(in);
    std::lock_guard lock(lock_);
    if (!frame.ok()) {
      readEnd_ = std::move(frame).status();
      arrived_.notify_all();
      return;
    }
    replies_.push_back(std::move(*frame));
    arrived_.notify_all();
  }
}

Status Connection::send(uint64_t requestId, uint8_t op, std::span<const uint8_t> payload) {
  std::lock_guard lock(writeLock_);
  if (toChild_ < 0) return Status::Closed("input of the helper is closed");
  return writeFrame(toChild_, requestId, op, payload);
}

Status Connection::send(uint64_t requestId, uint8_t op, std::string_view payload) {
  return send(requestId, op,
              std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

Status Connection::sendRaw(std::span<const uint8_t> bytes) {
  std::lock_guard lock(writeLock_);
  if (toChild_ < 0) return Status::Closed("input of the helper is closed");
  return writeAll(toChild_, bytes);
}

uint64_t Connection::nextRequestId() {
  std::lock_guard lock(lock_);
  return ++nextId_;
}

Result<Frame> Connection::receive(std::chrono::milliseconds timeout) {
  return take(std::nullopt, timeout);
}

Result<Frame> Connection::await(uint64_t requestId, std::chrono::milliseconds timeout) {
  return take(requestId, timeout);
}

Result<Frame> Connection::call(uint8_t op, std::string_view json,
                               std::chrono::milliseconds timeout) {
  uint64_t id = nextRequestId();
  if (Status s = send(id, op, json); !s.ok()) return s;
  return await(id, timeout);
}

Result<Frame> Connection::take(std::optional<uint64_t> requestId,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto match = std::find_if(replies_.begin(), replies_.end(), [&](const Frame& f) {
      return !requestId || f.RequestID == *requestId;
    });
    if (match != replies_.end()) {
      Frame frame = std::move(*match);
      replies_.erase(match);
      return frame;
    }
    if (readEnd_) return *readEnd_;
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return Status::System(ETIMEDOUT, "no reply in time");
    }
  }
}

void Connection::closeInput() {
  std::lock_guard lock(writeLock_);
  closeQuietly(toChild_);
  toChild_ = -1;
}

void Connection::closeOutput() {
  fromChild_.close();
  // The reading thread releases the descriptor; only once it has ended is our
  // end of the pipe really closed, so that the helper's next write fails.
  if (reader_.joinable()) reader_.join();
}

Result<ExitStatus> Connection::wait(std::chrono::milliseconds timeout) {
  if (exit_) return *exit_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno != EINTR) return Status::System(errno, "waitpid");
    if (r == pid_) {
      exit_ = WIFSIGNALED(status) ? ExitStatus{true, WTERMSIG(status)}
                                  : ExitStatus{false, WEXITSTATUS(status)};
      return *exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::System(ETIMEDOUT, "helper did not exit in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace peekfs::client
