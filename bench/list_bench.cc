// LIST of one directory of 10000 entries through the helper, against
// opendir/readdir plus a status call for every entry in this process:
// relative to the directory (the cheapest way), and on the joined path as the
// helper does it, which is the same work without the JSON and the pipe.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <string>

#include "bench_fixture.h"

namespace peekfs::bench {
namespace {

constexpr int kEntries = 10000;

const std::string& bigDirectory() {
  static const std::string path = [] {
    std::string dir = scratchDir() + "/dir";
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < kEntries; ++i) {
      std::string p = dir + "/entry-" + std::to_string(i);
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    return dir;
  }();
  return path;
}

void BM_HelperList(benchmark::State& state) {
  HelperSession session;
  std::string paths[] = {bigDirectory()};
  for (auto _ : state) {
    auto listed = session.client->list(paths);
    if (!listed.ok() || listed->at(0).Entries.size() != kEntries)
      state.SkipWithError("LIST failed");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_HelperList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaddirLstat(benchmark::State& state) {
  const std::string& path = bigDirectory();
  for (auto _ : state) {
    DIR* d = opendir(path.c_str());
    int count = 0;
    while (dirent* e = readdir(d)) {
      struct stat st {};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++count;
    }
    closedir(d);
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ReaddirLstat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaddirLstatJoinedPath(benchmark::State& state) {
  const std::string& path = bigDirectory();
  for (auto _ : state) {
    DIR* d = opendir(path.c_str());
    int count = 0;
    std::string entry;
    while (dirent* e = readdir(d)) {
      entry.assign(path).append("/").append(e->d_name);
      struct stat st {};
      if (lstat(entry.c_str(), &st) == 0) ++count;
    }
    closedir(d);
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ReaddirLstatJoinedPath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace peekfs::bench

BENCHMARK_MAIN();
