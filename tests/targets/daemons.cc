/*
 * Runs shell commands for the target tests and manages the life of the two daemons. Each SetUp()
 * returns at the first obstacle with whyNot_ telling it, and clears whyNot_ only once its daemon
 * answers, which is what lets the tests run. The daemons and their clients find each other through
 * environment variables set for the whole process, which the commands run by sh() inherit.
 * Teardown also has to cope with a setup that ended halfway: an empty folder_ or a pid_ of -1
 * means there is nothing to undo.
 */
#include "daemons.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace peekfs::targets {
namespace {

using namespace std::chrono_literals;

// Debian's programs first, as a CI machine has them.
void preferSystemPrograms() {
  // Changes the PATH of this process, and so of the children started later by popen() and
  // execvp(). The flag keeps repeated calls from adding the prefix again. A PATH of /opt/bin
  // becomes /usr/sbin:/usr/bin:/sbin:/bin:/opt/bin.
  static bool done = false;
  if (done) return;
  done = true;
  const char* path = getenv("PATH");
  std::string wanted = "/usr/sbin:/usr/bin:/sbin:/bin";
  if (path != nullptr && *path != '\0') wanted += std::string(":") + path;
  setenv("PATH", wanted.c_str(), 1);
}

bool have(const std::string& program) {
  return sh("command -v " + quote(program) + " >/dev/null").status == 0;
}

// Waits until `ready` holds, for at most `limit`, while `pid` runs.
template <typename Ready>
bool waitUntil(Ready ready, pid_t pid, std::chrono::seconds limit) {
  // The limit is checked between tries only, so a slow ready() can run past it. An ended child
  // gives false at once, without waiting out the limit, and is reaped by that check.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Binds to port 0, for which the kernel picks an unused port, and reads the choice back. The
// socket is closed again so that the daemon can bind the port itself. Gives 0 when either call
// fails.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Reads to the end of the stream instead of asking for the size, which /proc files give as 0. A
// file that cannot be opened reads as empty, which childrenOf() relies on for processes that end
// during its scan.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // atoi() gives 0 for names that are no number, such as "self" or "meminfo".
    if (pid <= 0) continue;
    // The parent is the fourth field, after the name in parentheses.
    std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // From "42 (sshd) S 7 1" this leaves " S 7 1": the state, then the parent 7.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

}  // namespace

bool inCi() {
  const char* ci = getenv("CI");
  // Exactly "true" counts; CI=1 does not.
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
      // and the quoting opened again: it's becomes 'it'\''s'. An empty word becomes '' and so
      // stays an argument.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

Shell sh(const std::string& command) {
  preferSystemPrograms();
  Shell result;
  // The exec redirects the shell itself, so it holds for every part of a compound command. A
  // >/dev/null inside the command then drops standard output only, and error messages still reach
  // the result. Reading lasts until every holder of the pipe has closed it, so a background
  // process that keeps it open delays the return.
  std::string line = "exec 2>&1 </dev/null; " + command;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
  int status = ::pclose(p);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

const std::string& installedPeekfs() {
  static const std::string peekfsPath = [] {
    char pattern[] = "/tmp/peekfs-installed-XXXXXX";
    std::string folder = ::mkdtemp(pattern);
    Shell copied = sh("cp " + quote(PEEKFS_CLI_PATH) + " " + quote(folder + "/peekfs") + " && cp " +
                      quote(PEEKFS_STATIC_HELPER_PATH) + " " + quote(folder + "/peekfs-helper") +
                      " && cp " + quote(PEEKFS_ENTER_PATH) + " " + quote(folder + "/peekfs-enter"));
    EXPECT_EQ(copied.status, 0) << copied.out;
    // A lambda for atexit() cannot capture, hence the static. It is constructed before the handler
    // is registered, so the handler runs before it is destroyed; the order of these two lines
    // matters.
    static std::string toRemove = folder;
    std::atexit([] { (void)sh("rm -rf " + quote(toRemove)); });
    return folder + "/peekfs";
  }();
  return peekfsPath;
}

Shell peekfs(const std::vector<std::string>& args, const std::string& after) {
  // A fixed time zone keeps times in the output independent of the machine.
  std::string line = "TZ=UTC " + quote(installedPeekfs());
  for (const std::string& a : args) line += " " + quote(a);
  return sh(line + " " + after);
}

bool DaemonEnvironment::makeFolder(const char* pattern) {
  std::string p = pattern;
  if (::mkdtemp(p.data()) == nullptr) {
    whyNot_ = "cannot make a scratch folder";
    return false;
  }
  // Set only after mkdtemp() succeeded, so that removeFolder() never gets a bare pattern. The
  // chmod opens the folder, made with mode 0700, to other users.
  folder_ = p;
  ::chmod(folder_.c_str(), 0755);
  return true;
}

bool DaemonEnvironment::startProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string log = folder_ + "/log";
  // Read before the fork, for the child to compare with. If the parent died before prctl() took
  // effect, no death signal would come; getppid() then differs and the child leaves by itself.
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Ended with this program, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setpgid(0, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Tells only that the fork worked. A program that cannot be run shows up later as a child that
  // ended with status 127, which waitUntil() notices.
  return pid_ > 0;
}

// Polls ten times a second, so a grace of 10 allows 100 tries. After that the whole process group
// is killed, which startProcess() gave the child as its own, and then the child by its pid in case
// it had not yet moved to that group. Clearing pid_ makes a second call harmless, as when
// TearDown() follows a setup that already stopped the daemon.
void DaemonEnvironment::stopProcess(int graceSeconds) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < graceSeconds * 10; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void DaemonEnvironment::removeFolder() {
  if (folder_.empty()) return;
  // Mounts a daemon left (its containers' /dev/shm, say), deepest first.
  std::vector<std::string> mounts;
  // The whole table is read before anything is unmounted, so the list does not shift while it is
  // used.
  std::istringstream table(readFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    // The mount point is the fifth field. The added slash keeps a folder /tmp/pkd-a from matching
    // /tmp/pkd-ab.
    if (point.starts_with(folder_ + "/")) mounts.push_back(point);
  }
  // A nested path sorts after the one that holds it, so descending order unmounts /f/a/b before
  // /f/a. This has to precede the rm, since a directory with a mount on it cannot be removed.
  std::sort(mounts.rbegin(), mounts.rend());
  for (const std::string& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
  (void)sh("rm -rf " + quote(folder_));
  folder_.clear();
}

std::string DaemonEnvironment::logTail() const {
  return sh("tail -n 15 " + quote(folder_ + "/log")).out;
}

void DockerDaemon::SetUp() {
  if (::geteuid() != 0) {
    whyNot_ = "the docker tests start their own dockerd, which needs root";
    return;
  }
  if (!have("dockerd") || !have("docker")) {
    whyNot_ = "dockerd or docker is not installed (Debian: docker.io)";
    return;
  }
  // Short: containerd's sockets go under the exec root.
  if (!makeFolder("/tmp/pkd-XXXXXX")) return;
  std::string socket = "unix://" + folder_ + "/docker.sock";
  // Sends every docker client started from here on to this daemon and not to one the machine may
  // already run.
  setenv("DOCKER_HOST", socket.c_str(), 1);
  // No bridge and no iptables rules, so the host's network setup stays as it is. The vfs driver
  // needs no overlay support from the kernel or from the file system under /tmp.
  startProcess({"dockerd", "--storage-driver=vfs", "--bridge=none", "--iptables=false",
                "--data-root", folder_ + "/data", "-H", socket, "--exec-root", folder_ + "/exec",
                "--pidfile", folder_ + "/docker.pid"});
  // Asking for the server's version fails until the daemon answers, which the mere existence of
  // its socket would not show.
  auto up = [] {
    return sh("docker version --format '{{.Server.Version}}' >/dev/null").status == 0;
  };
  if (!waitUntil(up, pid_, 180s)) {
    // The log is read before the daemon is stopped, so its end shows the failure and not the
    // shutdown.
    whyNot_ = "dockerd did not start; the end of its log:\n" + logTail();
    stopProcess(10);
    return;
  }
  whyNot_.clear();
}

void DockerDaemon::TearDown() {
  // Containers are removed while there is still a daemon to do it; the folder goes last because
  // the daemon's data lies in it.
  if (pid_ > 0) (void)sh("docker ps -aq | xargs -r docker rm -f >/dev/null");
  stopProcess(60);
  removeFolder();
}

void SshDaemon::SetUp() {
  if (!have("sshd") || !have("ssh") || !have("ssh-keygen")) {
    whyNot_ = "sshd, ssh or ssh-keygen is not installed (Debian: openssh-server, openssh-client)";
    return;
  }
  if (!makeFolder("/tmp/pks-XXXXXX")) return;
  // Connection sharing puts its sockets here (see the ssh target).
  std::string runtime = folder_ + "/runtime";
  ::mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // Makes two key pairs without passphrases, so nothing prompts: host identifies the server, id is
  // the client's, and its public half becomes the list of authorized keys.
  Shell keys = sh("cd " + quote(folder_) +
                  " && ssh-keygen -q -t ed25519 -N '' -f host && ssh-keygen -q -t ed25519 -N '' "
                  "-f id && cp id.pub authorized_keys && mkdir -p tmp && chmod 700 tmp");
  if (keys.status != 0) {
    whyNot_ = "ssh-keygen failed: " + keys.out;
    return;
  }
  // sshd wants its privilege separation folder, which only the system
  // service would make.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
  port_ = freePort();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before sshd reads it. StrictModes is off because sshd would otherwise check the owner and mode
  // of the key file and of the folders above it.
  std::ofstream(folder_ + "/sshd_config")
      << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << folder_
      << "/host\nAuthorizedKeysFile " << folder_ << "/authorized_keys\nPidFile " << folder_
      << "/sshd.pid\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
         "AcceptEnv TMPDIR\n";
  // sshd insists on being started by an absolute path, as it executes itself again for
  // connections. The loop strips the newline that ends the command's output.
  std::string sshd = sh("command -v sshd").out;
  while (!sshd.empty() && sshd.back() == '\n') sshd.pop_back();
  // -D keeps sshd in the foreground, so pid_ is the listener itself. -e sends its messages to
  // standard error and so into folder_/log, where logins() counts them.
  startProcess({sshd, "-D", "-e", "-f", folder_ + "/sshd_config"});
  if (!waitUntil([this] { return accepts(port_); }, pid_, 60s)) {
    whyNot_ = "sshd did not start; the end of its log:\n" + logTail();
    stopProcess(10);
    return;
  }
  whyNot_.clear();
}

std::vector<std::string> SshDaemon::sshOptions() const {
  // Each option is joined with its value in one word, so a single prefix is enough: port 2222
  // becomes --ssh-option=-p2222. Valid only after SetUp() has chosen the port.
  std::vector<std::string> words = {"-p" + std::to_string(port_),
                                    "-i" + folder_ + "/id",
                                    "-oUserKnownHostsFile=" + folder_ + "/known_hosts",
                                    "-oStrictHostKeyChecking=no",
                                    "-oBatchMode=yes",
                                    "-oLogLevel=ERROR"};
  std::vector<std::string> out;
  for (const std::string& w : words) out.push_back("--ssh-option=" + w);
  return out;
}

int SshDaemon::logins() const {
  std::string log = readFile(folder_ + "/log");
  int n = 0;
  // Counts sshd's log messages, so sessions that share one connection count as one login, and the
  // bare connects of accepts() count as none. A missing log gives 0.
  for (size_t at = log.find("Accepted publickey"); at != std::string::npos;
       at = log.find("Accepted publickey", at + 1)) {
    ++n;
  }
  return n;
}

void SshDaemon::TearDown() {
  if (pid_ > 0) {
    // The shared connections first, then the sessions' own sshd processes,
    // which outlive the listener.
    (void)sh(
        "for s in \"$XDG_RUNTIME_DIR\"/peekfs-ssh/*; do [ -S \"$s\" ] && ssh -oControlPath=\"$s\" "
        "-O exit x >/dev/null 2>&1; done");
    // The children must be looked up before the listener ends: after that they get another parent,
    // and childrenOf() would no longer find them.
    for (pid_t child : childrenOf(pid_)) ::kill(child, SIGTERM);
  }
  stopProcess(10);
  removeFolder();
}

DockerDaemon& docker() {
  // Allocated with new and not deleted here, because googletest takes ownership of a registered
  // environment and deletes it itself.
  static DockerDaemon* environment = new DockerDaemon;
  return *environment;
}

SshDaemon& sshd() {
  static SshDaemon* environment = new SshDaemon;
  return *environment;
}

}  // namespace peekfs::targets
