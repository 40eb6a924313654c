// Streaming one large file (256 MiB by default, PEEKFS_BENCH_FILE_MIB to
// change) through the helper with the pipelined reader, against plain pread
// of the same file in this process. Both read from the page cache after the
// first pass, so the difference is the cost of the helper and the pipe.
// The relayed runs put a link with a fixed delay between client and helper,
// which is where keeping several READs in flight pays.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "bench_fixture.h"
#include "latency_relay.h"

namespace peekfs::bench {
namespace {

size_t fileSize() {
  const char* mib = std::getenv("PEEKFS_BENCH_FILE_MIB");
  return static_cast<size_t>(mib ? std::atoll(mib) : 256) << 20;
}

const std::string& bigFile() {
  static const std::string path = [] {
    std::string p = scratchDir() + "/big";
    writeBytes(p, fileSize());
    return p;
  }();
  return path;
}

// Args: chunk size in KiB, READs in flight.
void BM_HelperPipelinedRead(benchmark::State& state) {
  HelperSession session;
  client::PipelineOptions options{static_cast<uint32_t>(state.range(0)) << 10,
                                  static_cast<size_t>(state.range(1))};
  const std::string& path = bigFile();
  client::ChunkSink sink = [](std::span<const uint8_t> data) {
    benchmark::DoNotOptimize(data.data());
    return Status::Ok();
  };
  for (auto _ : state) {
    auto read = session.client->readFile(path, sink, options);
    if (!read.ok() || read->bytes != fileSize()) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize()));
}
BENCHMARK(BM_HelperPipelinedRead)
    ->ArgNames({"chunk_kib", "depth"})
    ->Args({1024, 8})
    ->Args({1024, 1})
    ->Args({1024, 2})
    ->Args({256, 8})
    ->Args({4096, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The grid behind bench/run's chart of throughput against READ size and
// READs in flight. Args: chunk size in KiB, READs in flight.
void BM_ReadSweep(benchmark::State& state) {
  BM_HelperPipelinedRead(state);
}
BENCHMARK(BM_ReadSweep)
    ->ArgNames({"chunk_kib", "depth"})
    ->ArgsProduct({{4, 16, 64, 256, 1024, 4096}, {1, 2, 8, 32, 64}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: one-way delay in ms, READs in flight; 1 MiB chunks.
void BM_RelayedPipelinedRead(benchmark::State& state) {
  HelperSession session(
      {"/proc/self/exe", "--relay-ms", std::to_string(state.range(0)), PEEKFS_HELPER_PATH});
  client::PipelineOptions options{1 << 20, static_cast<size_t>(state.range(1))};
  const std::string& path = bigFile();
  client::ChunkSink sink = [](std::span<const uint8_t>) { return Status::Ok(); };
  for (auto _ : state) {
    auto read = session.client->readFile(path, sink, options);
    if (!read.ok() || read->bytes != fileSize()) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize()));
}
BENCHMARK(BM_RelayedPipelinedRead)
    ->ArgNames({"delay_ms", "depth"})
    ->Args({5, 1})
    ->Args({5, 8})
    ->Args({5, 32})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arg: chunk size in KiB.
void BM_PlainPread(benchmark::State& state) {
  const std::string& path = bigFile();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Bytes buf = Bytes::Uninitialized(static_cast<size_t>(state.range(0)) << 10);
  for (auto _ : state) {
    int64_t offset = 0;
    for (;;) {
      auto n = preadFull(fd, buf.span(), offset);
      if (!n.ok()) state.SkipWithError("pread failed");
      if (!n.ok() || *n == 0) break;
      benchmark::DoNotOptimize(buf.data());
      offset += static_cast<int64_t>(*n);
    }
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize()));
}
BENCHMARK(BM_PlainPread)
    ->ArgNames({"chunk_kib"})
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace peekfs::bench

// Started with --relay-ms, this program is the slow link of the relayed runs.
int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--relay-ms") {
    return peekfs::bench::runLatencyRelay(std::chrono::milliseconds(std::atoi(argv[2])), argv[3]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
