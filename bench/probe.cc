// One measured run of a library workload, or of its floor, for bench/run:
//
//   probe read FILE CHUNK DEPTH   stream FILE with READs of CHUNK bytes, DEPTH in flight
//   probe stat PATH COUNT         COUNT STATs of PATH, one at a time
//   probe pingpong COUNT          COUNT one-byte round trips between two
//                                 processes over two pipes
//
// Prints one JSON object: the wall time of the measured part, the count of
// operations, and the CPU time, context switches and page faults of this process during
// it and of the helper (or the echoing child) over its whole life, which
// adds a warm-up of 100 operations and the start.
// The library is used as a caller that tunes nothing (allocator included).
// PEEKFS_BENCH_HELPER names another helper binary than the one built beside
// it, so that two builds can be run side by side.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_fixture.h"

namespace peekfs::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Usage {
  double cpu = 0;  // user + system seconds
  long voluntary = 0;
  long involuntary = 0;
  long minorFaults = 0;
};

Usage usage(int who) {
  struct rusage ru {};
  getrusage(who, &ru);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_nvcsw, ru.ru_nivcsw, ru.ru_minflt};
}

// Measures `body` (which gives its count of operations) and prints the result.
// The other side's usage is read after `body`'s session has ended and been reaped.
std::vector<std::string> helperArgv() {
  const char* other = std::getenv("PEEKFS_BENCH_HELPER");
  return {other != nullptr && *other != '\0' ? other : PEEKFS_HELPER_PATH};
}

template <class Body>
int measure(const char* what, Body body) {
  Usage selfBefore = usage(RUSAGE_SELF);
  Usage childBefore = usage(RUSAGE_CHILDREN);
  Clock::time_point start;
  Clock::time_point end;
  long ops = body(start, end);
  if (ops < 0) return 1;
  Usage self = usage(RUSAGE_SELF);
  Usage child = usage(RUSAGE_CHILDREN);
  double seconds = std::chrono::duration<double>(end - start).count();
  std::printf(
      "{\"what\":\"%s\",\"seconds\":%.9f,\"ops\":%ld,\"client_cpu\":%.6f,\"client_vcsw\":%ld,"
      "\"client_ivcsw\":%ld,\"client_faults\":%ld,\"server_cpu\":%.6f,\"server_vcsw\":%ld,"
      "\"server_ivcsw\":%ld,\"server_faults\":%ld}\n",
      what, seconds, ops, self.cpu - selfBefore.cpu, self.voluntary - selfBefore.voluntary,
      self.involuntary - selfBefore.involuntary, self.minorFaults - selfBefore.minorFaults,
      child.cpu - childBefore.cpu, child.voluntary - childBefore.voluntary,
      child.involuntary - childBefore.involuntary, child.minorFaults - childBefore.minorFaults);
  return 0;
}

int probeRead(const std::string& path, uint32_t chunk, size_t depth) {
  return measure("read", [&](Clock::time_point& start, Clock::time_point& end) -> long {
    HelperSession session(helperArgv());
    uint64_t bytes = 0;
    client::ChunkSink sink = [&](std::span<const uint8_t> data) {
      bytes += data.size();
      return Status::Ok();
    };
    start = Clock::now();
    auto read = session.client->readFile(path, sink, {chunk, depth});
    end = Clock::now();
    if (!read.ok()) {
      std::fprintf(stderr, "read %s: %s\n", path.c_str(), read.error().message().c_str());
      return -1;
    }
    return static_cast<long>((bytes + chunk - 1) / chunk);
  });
}

int probeStat(const std::string& path, long count) {
  return measure("stat", [&](Clock::time_point& start, Clock::time_point& end) -> long {
    HelperSession session(helperArgv());
    auto once = [&] {
      auto st = session.client->stat(path);
      if (!st.ok())
        std::fprintf(stderr, "stat %s: %s\n", path.c_str(), st.error().message().c_str());
      return st.ok();
    };
    for (int i = 0; i < 100; ++i)
      if (!once()) return -1;
    start = Clock::now();
    for (long i = 0; i < count; ++i)
      if (!once()) return -1;
    end = Clock::now();
    return count;
  });
}

bool transfer(int from, int to) {
  char byte = 0;
  for (;;) {
    ssize_t n = read(from, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  for (;;) {
    ssize_t n = write(to, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The floor of any round trip between two processes over pipes.
int probePingPong(long count) {
  return measure("pingpong", [&](Clock::time_point& start, Clock::time_point& end) -> long {
    int there[2];
    int back[2];
    if (pipe2(there, O_CLOEXEC) != 0 || pipe2(back, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      close(there[1]);
      close(back[0]);
      while (transfer(there[0], back[1])) {
      }
      _exit(0);
    }
    close(there[0]);
    close(back[1]);
    auto roundTrip = [&] {
      char byte = 1;
      if (write(there[1], &byte, 1) != 1) return false;
      for (;;) {
        ssize_t n = read(back[0], &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
    };
    bool ok = true;
    for (int i = 0; i < 100 && ok; ++i) ok = roundTrip();
    start = Clock::now();
    for (long i = 0; i < count && ok; ++i) ok = roundTrip();
    end = Clock::now();
    close(there[1]);
    close(back[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return ok ? count : -1;
  });
}

int usageError() {
  std::fprintf(
      stderr,
      "usage: probe read FILE CHUNK DEPTH | probe stat PATH COUNT | probe pingpong COUNT\n");
  return 2;
}

}  // namespace
}  // namespace peekfs::bench

int main(int argc, char** argv) {
  using namespace peekfs::bench;
  if (argc < 2) return usageError();
  std::string_view cmd = argv[1];
  if (cmd == "read" && argc == 5)
    return probeRead(argv[2], static_cast<uint32_t>(std::atol(argv[3])),
                     static_cast<size_t>(std::atol(argv[4])));
  if (cmd == "stat" && argc == 4) return probeStat(argv[2], std::atol(argv[3]));
  if (cmd == "pingpong" && argc == 3) return probePingPong(std::atol(argv[2]));
  return usageError();
}
