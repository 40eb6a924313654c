// Starting, serving and ending a mount. The kernel's requests are served by
// worker threads, a few of which read at a time (see reader_turns.h); more
// are started while every one is busy, up to the helper's window, so that
// requests waiting on slow storage never keep the others unserved, and
// those not needed for a while end again. The main thread joins those and
// waits for the end: a signal, or the workers finding the file system
// unmounted.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/io.h"
#include "client/lib/client.h"
#include "client/lib/connection.h"
#include "client/lib/escape.h"
#include "client/mount/filesystem.h"
#include "client/mount/mount.h"
#include "client/mount/reader_turns.h"

namespace peekfs::mount {
namespace {

using namespace std::chrono_literals;

// The type the mount table shows after "fuse.".
constexpr std::string_view kFileSystemType = "peekfs";

// Threads reading the kernel's requests while the rest wait; also the
// threads started with the mount. Each thread blocks while its request waits
// for the helper; one more is started whenever all are busy, up to the
// helper's window (at least this many). Two rather than four: the kernel
// hands each request to the reader that has waited longest, so fewer readers
// means a request more often finds a thread that ran a moment ago (on two
// CPUs, grep -r over 10,000 files: 365 to 453 ms against 518 to 643).
constexpr int kReaders = 2;
// A worker that has not been needed for this long ends (its stack and
// request buffer go with it); the readers stay.
constexpr auto kWorkerIdle = 3s;
// After the unmount, how long the workers get to finish before the process
// ends without them (an open file keeps a lazily unmounted file system alive).
constexpr auto kWorkerGrace = 3s;

// Written to by the signal handlers and the workers; read by the main thread.
int wakeFds[2] = {-1, -1};
constexpr char kSignalled = 'S';
constexpr char kWorkerDone = 'W';

void wake(char why) {
  int saved = errno;
  while (write(wakeFds[1], &why, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

void onSignal(int) {
  wake(kSignalled);
}

void say(std::string_view text) {
  std::string line = "peekfs: " + std::string(text) + "\n";
  (void)writeAll(STDERR_FILENO, {reinterpret_cast<const uint8_t*>(line.data()), line.size()});
}

std::string describe(const client::Error& error) {
  std::string text = client::escapeText(error.message());
  if (error.isServer()) text += " (" + client::escapeText(error.errnoName()) + ")";
  return text;
}

Status installSignalHandlers() {
  if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) return Status::System(errno, "pipe");
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(sig, &sa, nullptr) != 0) return Status::System(errno, "sigaction");
  }
  return Status::Ok();
}

// Background mode: the parent stays until the child reports the mount in
// place (or fails, having said why on the shared standard error).
struct Daemon {
  int notifyFd = -1;  // in the child: where to report success
};

// Returns in the child only; the parent exits with the outcome.
Daemon becomeDaemon() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid < 0) {
    closeQuietly(fds[0]);
    closeQuietly(fds[1]);
    return {};
  }
  if (pid > 0) {
    closeQuietly(fds[1]);
    char result = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &result, 1)) < 0 && errno == EINTR) {
    }
    _exit(n == 1 && result == '0' ? 0 : 1);
  }
  closeQuietly(fds[0]);
  // The session stays the terminal's until the mount is in place, so that
  // the transport can still ask for a password on it.
  return {fds[1]};
}

void detachFromTerminal(Daemon& daemon) {
  if (daemon.notifyFd < 0) return;
  char ok = '0';
  (void)!::write(daemon.notifyFd, &ok, 1);
  closeQuietly(daemon.notifyFd);
  daemon.notifyFd = -1;
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) closeQuietly(null);
  }
  (void)!chdir("/");
}

// Lazy, so that it also succeeds while files are open; those keep the file
// system until they are closed or this process ends.
void unmountLazily(const std::string& mountpoint) {
  if (umount2(mountpoint.c_str(), MNT_DETACH) == 0 || errno == EINVAL) return;
  if (errno != EPERM) return;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    execlp("fusermount3", "fusermount3", "-u", "-q", "-z", "--", mountpoint.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// A path as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as three-digit octal escapes.
std::string mountinfoEscaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char esc[5];
      snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned char>(c));
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

// The file system mounted last at a mount point, as the mount table lists it.
struct MountEntry {
  std::string device;  // "major:minor"
  std::string type;    // "fuse.peekfs", say
  std::string source;  // as the table escapes it
};

// What is mounted last at `mountpoint`, read from the mount table: a stat of
// the mount point itself would go through the file system and hold it busy
// meanwhile.
std::optional<MountEntry> lastMountAt(const std::string& mountpoint) {
  std::string table;
  int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) table.append(buf, static_cast<size_t>(n));
  closeQuietly(fd);
  // Fields: id, parent id, major:minor, root, mount point, options, optional
  // fields up to "-", then type, source, super block options.
  std::string wanted = mountinfoEscaped(mountpoint);
  std::optional<MountEntry> last;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    std::string_view line(table.data() + start, end - start);
    start = end + 1;
    std::vector<std::string_view> fields;
    for (size_t pos = 0; pos <= line.size();) {
      size_t space = std::min(line.find(' ', pos), line.size());
      fields.push_back(line.substr(pos, space - pos));
      pos = space + 1;
    }
    if (fields.size() < 5 || fields[4] != wanted) continue;
    MountEntry entry{std::string(fields[2]), "", ""};
    auto dash = std::find(fields.begin() + 5, fields.end(), "-");
    if (dash != fields.end() && dash + 2 < fields.end()) {
      entry.type = dash[1];
      entry.source = dash[2];
    }
    last = entry;
  }
  return last;
}

// The kernel reads ahead 128 KiB at a time unless told otherwise, and each
// read is a request to this process; 1 MiB per request serves a stream with
// an eighth of the requests. Only root may change it: otherwise it stays.
// REQUIRES: the kernel's INIT has been answered, since the answer sets the
// read-ahead again (to at most the 128 KiB that the kernel offers in it).
void widenReadAhead(const std::string& mountpoint) {
  std::optional<MountEntry> mounted = lastMountAt(mountpoint);
  if (!mounted) return;
  std::string path = "/sys/class/bdi/" + mounted->device + "/read_ahead_kb";
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "1024", 4);
  closeQuietly(fd);
}

// The root as a directory: REMOTE_DIR itself, or a link to a directory.
client::Outcome<RemoteAttr> describeRoot(client::Client& client, const std::string& path) {
  client::Outcome<statReply> st = client.stat(path);
  if (!st.ok()) return st.error();
  RemoteAttr attr = remoteAttrOf(*st);
  if (isDirectoryWord(st->Mode)) return attr;
  std::string paths[] = {path};
  client::Outcome<std::vector<listResult>> listed = client.list(paths);
  if (!listed.ok()) return listed.error();
  return attr;
}

// `text` as one value of a -o list: libfuse splits at commas and takes a
// backslash as an escape.
std::string fuseOptionValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> fuseArguments(const MountCommand& command) {
  const MountOptions& o = command.options;
  std::string opts = "ro,nosuid,nodev,subtype=" + std::string(kFileSystemType) +
                     ",fsname=" + fuseOptionValue(command.source);
  if (o.allowOther) opts += ",allow_other";
  if (o.allowRoot) opts += ",allow_root";
  if (o.defaultPermissions) opts += ",default_permissions";
  std::vector<std::string> args = {"peekfs", "-o", opts};
  if (o.debug) args.push_back("-d");
  return args;
}

class Mount {
 public:
  explicit Mount(const MountCommand& command) : cmd_(command) {}
  ~Mount() {
    if (se_ != nullptr) fuse_session_destroy(se_);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  int run() {
    // One heap for all threads: a READ's buffer is taken by one worker and
    // freed by another, and per-thread heaps would each grow (page fault by
    // page fault) to hold a window of them; one heap reuses the same pages.
    mallopt(M_ARENA_MAX, 1);
    // Why a mount in the background failed is told to the system log.
    openlog("peekfs", LOG_PID, LOG_DAEMON);
    char* real = realpath(cmd_.mountpoint.c_str(), nullptr);
    if (real == nullptr) {
      say("mount: " + client::escapeText(cmd_.mountpoint) + ": " + strerror(errno));
      return 1;
    }
    mountpoint_ = real;
    free(real);
    // A second peekfs mount on top would be removed by the same unmount.
    if (std::optional<MountEntry> there = lastMountAt(mountpoint_);
        there && there->type == "fuse." + std::string(kFileSystemType)) {
      say("mount: " + client::escapeText(mountpoint_) + " already holds a peekfs mount (of " +
          client::escapeText(there->source) + "); unmount it first: fusermount3 -u " +
          client::escapeText(mountpoint_));
      return 1;
    }
    if (!cmd_.options.foreground) daemon_ = becomeDaemon();
    if (int status = start(); status != 0) return status;
    return serve();
  }

 private:
  int start() {
    auto conn = client::Connection::spawn(cmd_.helperArgv);
    if (!conn.ok()) {
      say("cannot start the helper '" + client::escapeText(cmd_.helperShown) +
          "': " + conn.status().message() + ": " + strerror(conn.status().sysErrno()));
      return 1;
    }
    conn_ = std::move(*conn);
    client_ = std::make_unique<client::Client>(*conn_, cmd_.route, cmd_.timeout);
    client::Outcome<helloReply> hello = client_->hello();
    if (!hello.ok()) {
      say("helper '" + client::escapeText(cmd_.helperShown) + "': " + describe(hello.error()));
      return 1;
    }
    client::Outcome<RemoteAttr> root = describeRoot(*client_, cmd_.remoteDir);
    if (!root.ok()) {
      say(client::escapeText(cmd_.remoteDir) + ": " + describe(root.error()));
      return 1;
    }
    FsSettings settings;
    settings.cacheTimeout = cmd_.options.cacheTimeout;
    settings.owner = {cmd_.options.uid, cmd_.options.gid, getuid(), getgid()};
    settings.listAhead = cmd_.options.listAhead;
    settings.filesAhead = cmd_.options.filesAhead;
    settings.atFirstOpen = [this] { widenReadAhead(mountpoint_); };
    // Requests come only once the session below exists.
    settings.storeInKernel = [this](uint64_t ino, std::string_view content) {
      fuse_bufvec buf{};
      buf.count = 1;
      buf.buf[0].size = content.size();
      buf.buf[0].mem = const_cast<char*>(content.data());
      buf.buf[0].fd = -1;
      return fuse_lowlevel_notify_store(se_, ino, 0, &buf, fuse_buf_copy_flags{}) == 0;
    };
    settings.atIdle = [this] { conn_->releaseBuffers(); };
    settings.forgetInKernel = [this](uint64_t parent, std::string_view name) {
      return fuse_lowlevel_notify_inval_entry(se_, parent, name.data(), name.size()) == 0;
    };
    fs_ = std::make_unique<RemoteFs>(*client_, cmd_.remoteDir, *root, settings);

    std::vector<std::string> args = fuseArguments(cmd_);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    se_ = fuse_session_new(&fargs, &RemoteFs::operations(), sizeof(fuse_lowlevel_ops), fs_.get());
    fuse_opt_free_args(&fargs);    // the parser may have copied them
    if (se_ == nullptr) return 1;  // libfuse said why
    if (Status s = installSignalHandlers(); !s.ok()) {
      say("mount: " + s.message() + ": " + strerror(s.sysErrno()));
      return 1;
    }
    if (fuse_session_mount(se_, mountpoint_.c_str()) != 0) return 1;  // libfuse said why
    return 0;
  }

  int serve() {
    // Workers take no signals: they go to the main thread (or the
    // connection's reader), whose handler only wakes the main thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    maxWorkers_ = std::max<size_t>(kReaders, static_cast<size_t>(client_->window()));
    fs_->startSweeping();
    for (int i = 0; i < kReaders; ++i) addWorker();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Before the mount is reported in place: a directory being read holds
    // the mount busy, and an unmount right after the report would fail. In
    // the foreground nothing is reported, and the mount is in use at once.
    if (daemon_.notifyFd >= 0) fs_->fillKernelCache(mountpoint_);
    detachFromTerminal(daemon_);

    size_t ended = 0;
    bool stop = false;
    while (!stop && ended < started_.load()) {
      size_t before = ended;
      waitForWake(-1, ended, stop);
      if (ended > before && !stop) reapRetired();
    }

    fuse_session_exit(se_);
    unmountLazily(mountpoint_);
    fs_->kill();
    fs_->stopSweeping();
    conn_->closeInput();  // the helper sees the end of its input and exits
    auto deadline = std::chrono::steady_clock::now() + kWorkerGrace;
    while (ended < started_.load()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      waitForWake(static_cast<int>(left.count()), ended, stop);
    }
    int status = fs_->brokenByHelper() ? 1 : 0;
    if (ended < started_.load()) {
      // Workers still serve open files of the detached mount: ending the
      // process closes the device, which fails those files.
      kill(conn_->pid(), SIGKILL);
      std::_Exit(status);
    }
    {
      // Every worker has ended, so none starts another meanwhile.
      std::lock_guard guard(workersLock_);
      for (auto& [id, w] : workers_) w.join();
    }
    (void)conn_->wait(2s);
    fuse_session_unmount(se_);
    fuse_session_destroy(se_);
    se_ = nullptr;
    return status;
  }

  void waitForWake(int timeoutMs, size_t& ended, bool& stop) {
    pollfd p{wakeFds[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char why[64];
    ssize_t n = ::read(wakeFds[0], why, sizeof why);
    for (ssize_t i = 0; i < n; ++i) {
      if (why[i] == kWorkerDone) ended++;
      if (why[i] == kSignalled) stop = true;
    }
  }

  // Starts one more worker, unless there are as many as the window allows.
  // Its signals are blocked: it inherits the mask of the thread that starts it.
  void addWorker() {
    std::lock_guard guard(workersLock_);
    if (workers_.size() - retired_.size() >= maxWorkers_ || fuse_session_exited(se_)) return;
    started_.fetch_add(1);
    std::thread worker([this] { serveRequests(); });
    workers_.emplace(worker.get_id(), std::move(worker));
  }

  // Joins the workers that retired, and gives what they held back to the
  // system: the heap keeps freed memory unless told to let go.
  void reapRetired() {
    {
      std::lock_guard guard(workersLock_);
      if (retired_.empty()) return;
      for (std::thread::id id : retired_) {
        auto it = workers_.find(id);
        it->second.join();
        workers_.erase(it);
      }
      retired_.clear();
    }
    malloc_trim(0);
  }

  void serveRequests() {
    fuse_buf buf{};
    ReaderTurns::Turn turn = ReaderTurns::Turn::kStop;
    while (!fuse_session_exited(se_) && (turn = turns_.awaitTurn()) == ReaderTurns::Turn::kRead) {
      int r = fuse_session_receive_buf(se_, &buf);
      // Every thread is busy: one more reads the next request meanwhile.
      if (turns_.readDone() && r > 0) addWorker();
      if (r == -EINTR || r == -EAGAIN) continue;
      if (r <= 0) break;  // 0: unmounted
      fuse_session_process_buf(se_, &buf);
    }
    free(buf.mem);
    if (turn == ReaderTurns::Turn::kRetire) {
      // Joined by the main thread, which the wake below reaches.
      std::lock_guard guard(workersLock_);
      retired_.push_back(std::this_thread::get_id());
    } else {
      // The file system is gone: the parked workers end too.
      turns_.stop();
    }
    wake(kWorkerDone);
  }

  const MountCommand& cmd_;
  std::string mountpoint_;
  Daemon daemon_;
  std::unique_ptr<client::Connection> conn_;
  std::unique_ptr<client::Client> client_;
  std::unique_ptr<RemoteFs> fs_;
  fuse_session* se_ = nullptr;
  ReaderTurns turns_{kReaders, kWorkerIdle};
  size_t maxWorkers_ = kReaders;
  std::atomic<size_t> started_{0};  // workers started; each wakes the main thread as it ends
  std::mutex workersLock_;
  std::unordered_map<std::thread::id, std::thread> workers_;  // running or retired
  std::vector<std::thread::id> retired_;                      // ended, to be joined
};

}  // namespace

int runMount(const MountCommand& command) {
  return Mount(command).run();
}

}  // namespace peekfs::mount
