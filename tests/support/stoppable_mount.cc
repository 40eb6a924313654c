/*
 * Runs a FUSE server as a child process and freezes or continues it with signals, judging progress
 * from /proc. The constructor forks the server and polls the mount table until the mount shows;
 * the destructor continues, detaches, terminates and reaps it. The child's pid ties these steps
 * together: it is positive only while there is a child still to be reaped. The free functions work
 * on any pid or path and keep no state.
 */
#include "support/stoppable_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace peekfs::testing {
namespace {

using namespace std::chrono_literals;

// Only reached when something is badly wrong; a loaded machine never comes close.
constexpr auto kGenerous = 60s;

// The state letter of /proc/PID/task/TID/stat, or 0 when it cannot be read.
char taskState(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The name in parentheses may itself hold spaces or ')', so the last ')' counts: in "42 (a) b) T
  // 1" it is at index 8 and the state, T, at 10.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Whether every thread of `pid` has stopped (or is gone).
bool allThreadsStopped(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return true;
  bool stopped = true;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char state = taskState(tasks + "/" + e->d_name + "/stat");
    // 0 passes because a thread can exit between readdir and the read of its stat file.
    if (state != 'T' && state != 't' && state != 'Z' && state != 0) stopped = false;
  }
  ::closedir(dir);
  return stopped;
}

}  // namespace

bool stopProcess(pid_t pid) {
  // The signal is not taken back when the wait below times out, so after false the process may
  // still stop.
  if (::kill(pid, SIGSTOP) != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!allThreadsStopped(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool isMountPoint(const std::string& mountpoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  // The spaces keep /tmp/a from matching an entry for /tmp/ab.
  std::string wanted = " " + mountpoint + " ";
  while (std::getline(in, line)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

bool processRuns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

StoppableMount::StoppableMount(const std::string& cli, const std::string& source,
                               const std::string& mountpoint, double cacheSeconds)
    : mountpoint_(mountpoint) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error_ = "cannot open /dev/fuse (" + std::string(std::strerror(errno)) +
             "): FUSE mounts are not possible here";
    return;
  }
  ::close(fd);
  std::vector<std::string> argv = {
      cli,    "mount",   "-f", "-o", "cache_timeout=" + std::to_string(cacheSeconds),
      source, mountpoint};
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, which must stay unchanged until execv.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) ::dup2(null, 0);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!mounted()) {
    int status;
    // A failed fork is caught first, since waitpid(-1) would wait for any child.
    if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped: the destructor must not signal a pid that may now belong to another
      // process.
      pid_ = -1;
      error_ = "peekfs mount ended before mounting";
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // pid_ stays set, so the destructor still ends the server.
      error_ = "no mount appeared";
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

StoppableMount::~StoppableMount() {
  if (pid_ <= 0) return;
  // Must come first: a stopped process does not act on SIGTERM until it continues.
  resume();
  if (mounted()) ::umount2(mountpoint_.c_str(), MNT_DETACH);
  ::kill(pid_, SIGTERM);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool StoppableMount::mounted() const {
  return isMountPoint(mountpoint_);
}

void StoppableMount::stop() {
  if (pid_ > 0) (void)stopProcess(pid_);
}

void StoppableMount::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::vector<std::pair<pid_t, std::string>> commandLines() {
  std::vector<std::pair<pid_t, std::string>> all;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    // atoi gives 0 for names such as "self", which are no processes.
    if (pid <= 0) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    all.emplace_back(pid, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return all;
}

}  // namespace peekfs::testing
