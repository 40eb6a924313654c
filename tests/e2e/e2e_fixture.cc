#include "e2e_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace peekfs::e2e {
namespace {

timespec asTimespec(int64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/peekfs-e2e-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = made;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  auto remove = [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); };
  ::nftw(path_.c_str(), remove, 16, FTW_PHYS | FTW_DEPTH);
}

std::string ScratchDir::at(std::string_view name) const {
  return name.empty() ? path_ : path_ + "/" + std::string(name);
}

std::string ScratchDir::writeFile(std::string_view name, std::string_view content, int mode,
                                  int64_t mtimeNs) const {
  std::string p = at(name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << p << ": " << std::strerror(errno);
  if (fd < 0) return p;
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(::fchmod(fd, static_cast<mode_t>(mode)), 0);
  ::close(fd);
  setTime(p, mtimeNs);
  return p;
}

std::string ScratchDir::makeDir(std::string_view name, int mode) const {
  std::string p = at(name);
  EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p << ": " << std::strerror(errno);
  EXPECT_EQ(::chmod(p.c_str(), static_cast<mode_t>(mode)), 0);
  return p;
}

std::string ScratchDir::makeSymlink(std::string_view name, std::string_view target) const {
  std::string p = at(name);
  EXPECT_EQ(::symlink(std::string(target).c_str(), p.c_str()), 0) << std::strerror(errno);
  setTime(p);
  return p;
}

void ScratchDir::setTime(const std::string& path, int64_t mtimeNs) const {
  timespec times[2] = {asTimespec(mtimeNs), asTimespec(mtimeNs)};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << std::strerror(errno);
}

std::vector<std::string> ScratchDir::names(std::string_view dir) const {
  std::vector<std::string> out;
  DIR* d = ::opendir(at(dir).c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string patternBytes(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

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

std::unique_ptr<client::Connection> startHelper(std::vector<std::string> argv) {
  auto c = client::Connection::spawn(argv);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? std::move(c).value() : nullptr;
}

CliRun runCli(const std::vector<std::string>& args) {
  ScratchDir capture;
  std::string outPath = capture.at("out");
  std::string errPath = capture.at("err");
  std::vector<std::string> argv = {kCli};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  char tz[] = "TZ=UTC";
  char* env[] = {tz, nullptr};

  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(cargv[0], cargv.data(), env);
    ::_exit(121);
  }
  CliRun run;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  run.out = readLocalFile(outPath);
  run.err = readLocalFile(errPath);
  return run;
}

}  // namespace peekfs::e2e
