// The real daemons the target tests run against: a dockerd and an sshd that
// the test program starts for itself (its own socket, data, port and keys
// under /tmp) and stops at its end, also when a test fails. Where one cannot
// start, its tests are skipped with the reason; under CI=true they fail.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace peekfs::targets {

struct Shell {
  int status = -1;  // the exit status; -1 when killed by a signal
  std::string out;  // standard output and standard error together
};

// Runs `command` with /bin/sh -c (DOCKER_HOST and PATH set as the daemons
// need them) and gives its output and exit status.
Shell sh(const std::string& command);
// `word` quoted for the shell.
std::string quote(std::string_view word);

// A folder laid out as peekfs is installed: peekfs, the static helper and
// peekfs-enter side by side (the containers hold no libraries). Made once.
const std::string& installedPeekfs();

// Runs the installed peekfs with `args` (each quoted) and gives its exit
// status and output; `after` is appended to the shell line as it is
// (redirections, say).
Shell peekfs(const std::vector<std::string>& args, const std::string& after = "");

// A daemon started once per test program.
class DaemonEnvironment : public ::testing::Environment {
 public:
  // Empty while the daemon runs; else why it does not.
  const std::string& whyNot() const { return whyNot_; }
  const std::string& folder() const { return folder_; }

 protected:
  // Starts `argv` with its output in folder()/log, ended with us (SIGTERM
  // when this program dies).
  bool startProcess(const std::vector<std::string>& argv);
  // SIGTERM, then SIGKILL after `graceSeconds`; reaps it.
  void stopProcess(int graceSeconds);
  // Makes the scratch folder (short: daemons put sockets under it).
  bool makeFolder(const char* pattern);
  // Unmounts what is left under the folder and removes it.
  void removeFolder();
  std::string logTail() const;

  std::string whyNot_ = "not started";
  std::string folder_;
  pid_t pid_ = -1;
};

class DockerDaemon : public DaemonEnvironment {
 public:
  void SetUp() override;
  void TearDown() override;
};

class SshDaemon : public DaemonEnvironment {
 public:
  void SetUp() override;
  void TearDown() override;
  int port() const { return port_; }
  // The --ssh-option words that reach it: port, the test's key, its own
  // known-hosts file, no questions.
  std::vector<std::string> sshOptions() const;
  // How many logins it accepted so far.
  int logins() const;

 private:
  int port_ = 0;
};

// The environments, registered by each test program's main.
DockerDaemon& docker();
SshDaemon& sshd();

// Skips the test when the daemon does not run, or fails it under CI=true:
// there the daemons can start, and a suite that hides is a fault.
#define PEEKFS_REQUIRE(env)                                    \
  do {                                                         \
    if (!(env).whyNot().empty()) {                             \
      if (::peekfs::targets::inCi()) FAIL() << (env).whyNot(); \
      GTEST_SKIP() << (env).whyNot();                          \
    }                                                          \
  } while (0)

bool inCi();

}  // namespace peekfs::targets
