/*
 * Runs programs for the end-to-end tests and collects what they leave behind. A CLI run forks a
 * child whose output goes to files in a scratch directory, or to a pseudo-terminal that is drained
 * while the child lives; the files are read back after the child has been reaped. Other helpers
 * spawn the helper process, run shell commands for comparison, split output into records and poll
 * /proc for processes that outlive a test. Failures are reported through non-fatal gtest
 * expectations, so callers still get a value back.
 */
#include "e2e_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace peekfs::e2e {
// A file that cannot be opened gives an empty string, just as an empty file does. The /proc scan
// relies on this when a process vanishes between the directory read and the open.
std::string readLocalFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A failed spawn marks the test failed but does not stop it, so the caller must be ready for a
// null pointer.
std::unique_ptr<client::Connection> startHelper(std::vector<std::string> argv) {
  auto c = client::Connection::spawn(argv);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? std::move(c).value() : nullptr;
}

namespace {

// Reads the terminal's output until the last writer is gone (EIO on Linux).
std::string drainTerminal(int master) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

namespace {

std::vector<pid_t> liveProcessesInGroup(pid_t group) {
  std::vector<pid_t> live;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return live;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // atoi gives 0 for names that are not numbers, such as "self", which leaves only the process
    // directories.
    if (pid <= 0) continue;
    std::string stat = readLocalFile("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = stat.rfind(')');  // the command name may hold anything
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // Parsing starts after the last parenthesis: "42 (a) b) S 1 40" yields state S, parent 1 and
    // group 40.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z') live.push_back(pid);
  }
  ::closedir(proc);
  return live;
}

}  // namespace

std::vector<pid_t> survivorsOfGroup(pid_t group) {
  std::vector<pid_t> live = liveProcessesInGroup(group);
  // 6000 rounds of 10 ms make up the minute; the loop ends early once a scan finds the group
  // empty.
  for (int i = 0; i < 6000 && !live.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    live = liveProcessesInGroup(group);
  }
  return live;
}

CliRun runCli(const std::vector<std::string>& args, Stdout mode, std::vector<std::string> env) {
  ScratchDir capture;
  std::string outPath = capture.at("out");
  std::string errPath = capture.at("err");
  std::vector<std::string> argv = {kCli};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers go into the strings' own storage, so argv must not grow or change from here
  // until the exec. The same holds for env, which is why TZ is added before cenv is built.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  env.push_back("TZ=UTC");
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int master = -1, terminal = -1;
  if (mode == Stdout::kTerminal) {
    EXPECT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(terminal, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal, TCSANOW, &raw);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = mode == Stdout::kTerminal
                  ? terminal
                  : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 120 means the redirections failed and 121 that the exec failed. _exit keeps the child from
    // flushing stdio buffers copied from the test process.
    if (in < 0 || out < 0 || err < 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Closed only after the dup2 calls, so the child starts with no descriptor 1 and the output
    // file stays empty.
    if (mode == Stdout::kClosed) ::close(1);
    if (master >= 0) ::close(master);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(121);
  }
  CliRun run;
  if (mode == Stdout::kTerminal) {
    ::close(terminal);
    // Draining comes before waitpid because a child that fills the terminal's buffer would block
    // and never exit. The parent's own terminal descriptor has to be closed first, or the read
    // would never see the last writer go.
    run.out = drainTerminal(master);
    ::close(master);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  if (mode != Stdout::kTerminal) run.out = readLocalFile(outPath);
  run.err = readLocalFile(errPath);
  return run;
}

std::string shell(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the shell's wait status, so a nonzero exit and death by a signal both fail the
  // expectation.
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

std::string utcShell(const std::string& command) {
  return shell("TZ=UTC LC_ALL=C " + command);
}

std::string quotedWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    out += " '";
    // A single quote cannot appear inside single quotes, so it closes the string, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
  }
  return out;
}

std::vector<std::string> records(std::string_view text, char end) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t stop = text.find(end, start);
    // An unterminated last piece still counts as a record, while a final terminator adds no empty
    // one: "a\n\nb" and "a\n\nb\n" both give "a", "" and "b".
    if (stop == std::string_view::npos) stop = text.size();
    out.emplace_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return out;
}

std::vector<std::string> sortedRecords(std::string_view text, char end) {
  std::vector<std::string> out = records(text, end);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace peekfs::e2e
