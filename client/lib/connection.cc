#include "client/lib/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/io.h"
#include "protocol/endian.h"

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
  // Also here, so that the group exists whichever side runs first (the child
  // may already have exec'd, and then this fails harmlessly).
  (void)setpgid(pid, pid);
  // Sends wait in poll, so that they can give up at their deadline.
  (void)fcntl(toChild[1], F_SETFL, fcntl(toChild[1], F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Connection>(new Connection(pid, toChild[1], fromChild[0]));
}

std::unique_ptr<Connection> Connection::over(int toPeer, int fromPeer) {
  ignoreBrokenPipeHere();
  (void)fcntl(toPeer, F_SETFL, fcntl(toPeer, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Connection>(new Connection(-1, toPeer, fromPeer));
}

Connection::Connection(pid_t pid, int toChild, int fromChild)
    : pid_(pid), toChild_(toChild), fromChild_(fromChild) {
  reader_ = std::thread([this] { readLoop(); });
}

Connection::~Connection() {
  closeOutput();
  if (!exit_) (void)stop(std::chrono::milliseconds(0));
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
    if (expected(*frame)) replies_.push_back(std::move(*frame));
    arrived_.notify_all();
    if (readEnd_) return;
  }
}

bool Connection::expected(const Frame& frame) {
  if (!checkIds_) return true;
  auto take = [&](std::unordered_map<uint64_t, uint32_t>& due) {
    auto it = due.find(frame.RequestID);
    if (it == due.end()) return false;
    if (--it->second == 0) due.erase(it);
    return true;
  };
  if (take(awaited_)) return true;
  if (!take(abandoned_)) {
    // Keeping what nobody asked for would let the helper fill our memory.
    readEnd_ = Status::Invalid("reply to request " + std::to_string(frame.RequestID) +
                               ", which was never sent or was already answered");
  }
  return false;
}

Status Connection::writeWithin(std::span<const uint8_t> first, std::span<const uint8_t> second,
                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::span<const uint8_t> part : {first, second}) {
    while (!part.empty()) {
      ssize_t n = ::write(toChild_, part.data(), part.size());
      if (n > 0) {
        part = part.subspan(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Status::System(errno, "write");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::System(ETIMEDOUT, "the helper takes no more input");
      pollfd p{toChild_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30))) < 0 &&
          errno != EINTR) {
        return Status::System(errno, "poll");
      }
    }
  }
  return Status::Ok();
}

Status Connection::send(uint64_t requestId, uint8_t op, std::span<const uint8_t> payload,
                        std::chrono::milliseconds timeout) {
  if (payload.size() > maxFramePayload) return Status::Limit(std::string(outgoingLimitMessage));
  uint8_t header[frameHeaderSize];
  putU32BE(header, static_cast<uint32_t>(payload.size()));
  putU64BE(header + 4, requestId);
  header[12] = op;
  std::lock_guard lock(writeLock_);
  if (toChild_ < 0) return Status::Closed("input of the helper is closed");
  if (!sendBroken_.ok()) return sendBroken_;
  {
    std::lock_guard replies(lock_);
    ++awaited_[requestId];  // before the reply can arrive
  }
  Status s = writeWithin(header, payload, timeout);
  // A frame cut short leaves the helper's input out of step for good.
  if (!s.ok()) sendBroken_ = s;
  return s;
}

Status Connection::send(uint64_t requestId, uint8_t op, std::string_view payload,
                        std::chrono::milliseconds timeout) {
  return send(requestId, op,
              std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), timeout);
}

Status Connection::sendRaw(std::span<const uint8_t> bytes) {
  std::lock_guard lock(writeLock_);
  if (toChild_ < 0) return Status::Closed("input of the helper is closed");
  {
    std::lock_guard replies(lock_);
    checkIds_ = false;
  }
  return writeWithin(bytes, {}, kDefaultTimeout);
}

void Connection::abandon(uint64_t requestId) {
  std::lock_guard lock(lock_);
  auto queued = std::find_if(replies_.begin(), replies_.end(),
                             [&](const Frame& f) { return f.RequestID == requestId; });
  if (queued != replies_.end()) {
    replies_.erase(queued);
    return;
  }
  auto it = awaited_.find(requestId);
  if (it == awaited_.end()) return;
  if (--it->second == 0) awaited_.erase(it);
  ++abandoned_[requestId];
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
      if (requestId) {
        lock.unlock();
        abandon(*requestId);
      }
      return Status::System(ETIMEDOUT, "no reply in time");
    }
  }
}

void Connection::closeInput() {
  std::lock_guard lock(writeLock_);
  // A socket may have other descriptors: only a shutdown is seen as the end.
  if (toChild_ >= 0) (void)::shutdown(toChild_, SHUT_WR);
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
  if (pid_ < 0) return ExitStatus{};
  if (!exitedBy(std::chrono::steady_clock::now() + timeout)) {
    return Status::System(ETIMEDOUT, "helper did not exit in time");
  }
  (void)kill(-pid_, SIGKILL);  // what it left running of its group
  reap();
  return *exit_;
}

bool Connection::exitedBy(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie: its pid, and so its process group,
    // cannot be reused before the group has been ended.
    int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno != EINTR) return true;  // nothing left to wait for
    if (r == 0 && info.si_pid == pid_) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Connection::reap() {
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

ExitStatus Connection::stop(std::chrono::milliseconds grace) {
  closeInput();
  if (exit_) return *exit_;  // its group was ended when it was reaped
  if (pid_ < 0) return ExitStatus{};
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
