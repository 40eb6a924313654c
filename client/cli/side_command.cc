/*
 * Runs a short child process, feeding its standard input and collecting what it prints. runSide()
 * makes the pipes and spawns the child, then pump() moves bytes both ways in one poll loop, so
 * that neither side waits on a full pipe. A child that is late is killed, and it is reaped in
 * either case before the result is given.
 */
#include "client/cli/side_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/io.h"
#include "client/cli/transport.h"

namespace peekfs::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::string howItEnded(int wstatus) {
  if (WIFEXITED(wstatus)) {
    // Empty stands for success; runSide() derives exitedZero from it.
    return WEXITSTATUS(wstatus) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(wstatus));
  }
  return "signal " + std::to_string(WTERMSIG(wstatus));
}

// Feeds `input` and drains the output until both are done or `deadline`.
bool pump(int in, int out, std::string_view input, std::string& output,
          Clock::time_point deadline) {
  size_t sent = 0;
  // Closing at once lets a child that reads its input see the end instead of waiting.
  if (input.empty()) {
    closeQuietly(in);
    in = -1;
  }
  while (out >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{out, POLLIN, 0}, {in, POLLOUT, 0}};
    // `out` comes first so that a count of 1 leaves out the closed input. The wait is capped at a
    // second and worked out anew each round.
    int n = ::poll(fds, in >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (in >= 0 && fds[1].revents != 0) {
      // Non-blocking, so it takes only what fits: a blocking write of a large input could deadlock
      // with a child waiting for its output to be read. When the child has closed its input this
      // gives EPIPE, which needs SIGPIPE ignored, as run() does.
      ssize_t w = ::write(in, input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || sent == input.size()) {
        closeQuietly(in);
        in = -1;
      }
    }
    if (fds[0].revents != 0) {
      char buf[4096];
      ssize_t r = ::read(out, buf, sizeof buf);
      // Past 1 MiB the output is still read but dropped, so that the child does not stall on a
      // full pipe.
      if (r > 0 && output.size() < (1 << 20)) output.append(buf, static_cast<size_t>(r));
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        closeQuietly(out);
        out = -1;
      }
    }
  }
  if (in >= 0) closeQuietly(in);
  if (out >= 0) closeQuietly(out);
  return out < 0 || Clock::now() < deadline;
}

}  // namespace

Result<SideResult> runSide(const std::vector<std::string>& argv, std::string_view input,
                           std::chrono::milliseconds timeout) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int toChild[2], fromChild[2];
  // Close-on-exec leaves the child only the dup2 copies. If it inherited the write end of its own
  // input, it would not see that input end.
  if (::pipe2(toChild, O_CLOEXEC) != 0) return Status::System(errno, "pipe");
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    int err = errno;
    closeQuietly(toChild[0]);
    closeQuietly(toChild[1]);
    return Status::System(err, "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDERR_FILENO);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here too: while we held the write end of its output, pump()
  // would not see that output end.
  closeQuietly(toChild[0]);
  closeQuietly(fromChild[1]);
  if (err != 0) {
    closeQuietly(toChild[1]);
    closeQuietly(fromChild[0]);
    return Status::System(err, "cannot run '" + showCommand(argv) + "'");
  }
  (void)::fcntl(toChild[1], F_SETFL, O_NONBLOCK);
  SideResult result;
  bool inTime = pump(toChild[1], fromChild[0], input, result.output, Clock::now() + timeout);
  if (!inTime) ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!inTime) return Status::Invalid("'" + showCommand(argv) + "' did not finish in time");
  result.how = howItEnded(wstatus);
  result.exitedZero = result.how.empty();
  return result;
}

// "copying\r\nno space left\r\n\n" gives "no space left"; output of nothing but line endings gives
// an empty string.
std::string lastLine(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
    output.remove_suffix(1);
  }
  size_t start = output.find_last_of('\n');
  std::string_view line = start == std::string_view::npos ? output : output.substr(start + 1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace peekfs::cli
