// Shared set-up of the benchmarks: generated data in a scratch directory and a helper
// session. Header-only, since every *_bench.cc is a program of its own.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/lib/client.h"

namespace peekfs::bench {

// Under $PEEKFS_BENCH_DIR, else /var/tmp: on a disk, where /tmp may be a
// tmpfs that holds the data in memory and behaves unlike a file system.
inline std::string makeScratchDir() {
  const char* parent = std::getenv("PEEKFS_BENCH_DIR");
  std::string pattern =
      std::string(parent && *parent ? parent : "/var/tmp") + "/peekfs-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

// A scratch directory that is removed when the program ends.
inline const std::string& scratchDir() {
  static const std::string dir = makeScratchDir();
  // Registered after `dir` is made, so it runs before `dir` is destroyed.
  static const bool removedAtExit = std::atexit([] {
                                      auto remove = [](const char* p, const struct stat*, int,
                                                       struct FTW*) { return ::remove(p); };
                                      nftw(scratchDir().c_str(), remove, 16, FTW_PHYS | FTW_DEPTH);
                                    }) == 0;
  (void)removedAtExit;
  return dir;
}

inline void writeBytes(const std::string& path, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    std::exit(1);
  }
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
  for (size_t done = 0; done < size;) {
    size_t n = std::min(block.size(), size - done);
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      perror("write");
      std::exit(1);
    }
    done += n;
  }
  // Written back now, not during the first benchmark that reads it.
  fsync(fd);
  close(fd);
}

// The helper (started directly, or by `argv`), its session open with the full window.
struct HelperSession {
  std::unique_ptr<client::Connection> conn;
  std::unique_ptr<client::Client> client;

  explicit HelperSession(const std::vector<std::string>& argv = {PEEKFS_HELPER_PATH}) {
    auto c = client::Connection::spawn(argv);
    if (!c.ok()) {
      std::fprintf(stderr, "cannot start the helper: %s\n", c.status().message().c_str());
      std::exit(1);
    }
    conn = std::move(c).value();
    client = std::make_unique<client::Client>(*conn, client::defaultRoute());
    if (!client->hello().ok()) {
      std::fprintf(stderr, "HELLO failed\n");
      std::exit(1);
    }
  }
};

}  // namespace peekfs::bench
