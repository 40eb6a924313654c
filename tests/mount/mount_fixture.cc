/*
 * Starts the mount program as a child process and follows it from outside, through its exit
 * status, the kernel's mount table and /proc. mount() forks, sets pid_ and polls until the
 * mountpoint shows up; helperPid() needs that pid_, so it has to run before waitForExit() reaps
 * the child and sets it back to -1. Standard error goes to a file in logs_, which programErrors()
 * can read while the program runs and after it ended.
 */
#include "mount_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace peekfs::mounttest {
namespace {

using namespace std::chrono_literals;

// Bounds for waits that only end early when something is badly wrong; a
// loaded machine never comes close to them.
constexpr auto kGenerous = 60s;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Output is read to its end before pclose(), so a command that prints more than a pipe holds
// cannot block. If popen() fails, status stays -1 and out empty.
Shell sh(const std::string& command) {
  Shell result;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return result;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
  int status = ::pclose(p);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A quote inside closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void MountTest::SetUp() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    GTEST_SKIP() << "cannot open /dev/fuse (" << std::strerror(errno)
                 << "): FUSE mounts are not possible here";
  }
  ::close(fd);
  if (::geteuid() != 0 && sh("command -v fusermount3 >/dev/null").status != 0) {
    GTEST_SKIP() << "not root and no fusermount3: FUSE mounts are not possible here";
  }
}

void MountTest::TearDown() {
  // Does not depend on pid_, which stays -1 when a test mounts in the background.
  if (isMounted()) ::umount2(mnt_.path().c_str(), MNT_DETACH);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    (void)waitForExit();
  }
}

void MountTest::mount(const std::vector<std::string>& extra,
                      const std::vector<std::string>& global) {
  mount(src_.path(), extra, global);
}

void MountTest::mount(const std::string& remote, const std::vector<std::string>& extra,
                      const std::vector<std::string>& global) {
  std::vector<std::string> argv = {kCli};
  argv.insert(argv.end(), global.begin(), global.end());
  argv.push_back("mount");
  argv.push_back("-f");
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(remote);
  argv.push_back(mnt_.path());
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, which must stay unchanged until the exec.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string errPath = logs_.at("stderr");
  pid_ = ::fork();
  if (pid_ == 0) {
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ASSERT_GT(pid_, 0);
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!isMounted()) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped here: with -1, teardown neither signals nor waits for this number.
      pid_ = -1;
      FAIL() << "peekfs mount ended before mounting: " << programErrors();
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no mount appeared";
    std::this_thread::sleep_for(10ms);
  }
}

bool MountTest::isMounted() const {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  // The spaces make the whole field match, so /tmp/a is not found in /tmp/ab.
  std::string wanted = " " + mnt_.path() + " ";
  while (std::getline(in, line)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

int MountTest::waitForExit() {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "peekfs mount did not end; killing it";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // A second call returns -1 at once.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t MountTest::helperPid() const {
  std::string children =
      slurp("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  // atoi() stops at the first space, so "812 813 " gives 812; with no children it gives 0, which
  // callers must check before they signal it.
  return static_cast<pid_t>(std::atoi(children.c_str()));
}

std::string MountTest::programErrors() const {
  return slurp(logs_.at("stderr"));
}

}  // namespace peekfs::mounttest
