// The static helper in a root that holds nothing but itself: no /dev/null,
// no /proc. Each standard descriptor closed in turn must behave as in a
// normal root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "protocol/endian.h"
#include "protocol/frame.h"
#include "support/scratch_dir.h"

namespace peekfs {
namespace {

[[maybe_unused]] std::string frameBytes(uint64_t id, uint8_t op, std::string_view payload) {
  std::string f(frameHeaderSize, '\0');
  auto* h = reinterpret_cast<uint8_t*>(f.data());
  putU32BE(h, static_cast<uint32_t>(payload.size()));
  putU64BE(h + 4, id);
  h[12] = op;
  return f.append(payload);
}

struct Outcome {
  int status = -1;     // as waitpid gives it
  std::string output;  // everything the helper wrote to its standard output
};

// Runs `helper` chrooted in `root` with descriptor `closedFd` closed, input
// `input` (when stdin is open) and its output collected (when stdout is open).
// A helper that has not ended after a minute is killed.
[[maybe_unused]] Outcome runChrooted(const std::string& root, int closedFd,
                                     const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(closedFd);
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(126);
    execl("/helper", "helper", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // With its input closed the helper may be gone before this write, which
  // then fails with EPIPE; it must not kill the test program.
  struct sigaction ignorePipe {
  }, previous{};
  ignorePipe.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignorePipe, &previous);
  (void)!write(in[1], input.data(), input.size());
  sigaction(SIGPIPE, &previous, nullptr);
  close(in[1]);
  Outcome outcome;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) outcome.output.append(buf, size_t(n));
  close(out[0]);
  for (int waited = 0; waitpid(pid, &outcome.status, WNOHANG) == 0; ++waited) {
    if (waited == 600) {
      kill(pid, SIGKILL);
      waitpid(pid, &outcome.status, 0);
      ADD_FAILURE() << "the helper did not end with descriptor " << closedFd << " closed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return outcome;
}

TEST(EmptyRoot, EachClosedStandardDescriptorBehavesAsInANormalRoot) {
#ifndef PEEKFS_STATIC_HELPER_PATH
  GTEST_SKIP() << "no static helper in sanitizer builds";
#else
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root; run as root (as CI does) to test this";
  testing::ScratchDir dir;
  std::string root = dir.makeDir("root");
  {
    std::string copy = "cp '" PEEKFS_STATIC_HELPER_PATH "' '" + root + "/helper'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
  }
  const std::string hello = frameBytes(
      1, opcode::kHello, R"({"protocol_version":1,"max_in_flight":4,"max_frame_bytes":100})");
  const std::string session = hello + frameBytes(2, opcode::kPing, "");

  // Closed input: an immediate, clean end.
  Outcome noInput = runChrooted(root, 0, session);
  EXPECT_TRUE(WIFEXITED(noInput.status) && WEXITSTATUS(noInput.status) == 0) << noInput.status;
  EXPECT_EQ(noInput.output, "");

  // Closed output: the replies go nowhere and the end is still clean.
  Outcome noOutput = runChrooted(root, 1, session);
  EXPECT_TRUE(WIFEXITED(noOutput.status) && WEXITSTATUS(noOutput.status) == 0) << noOutput.status;

  // Closed standard error: nothing changes.
  Outcome noErrors = runChrooted(root, 2, session);
  EXPECT_TRUE(WIFEXITED(noErrors.status) && WEXITSTATUS(noErrors.status) == 0) << noErrors.status;
  std::string pong = frameBytes(2, opcode::kPong, "");
  EXPECT_EQ(noErrors.output.substr(noErrors.output.size() - pong.size()), pong);
#endif
}

}  // namespace
}  // namespace peekfs
