// JSON encode and decode of a LIST reply of 10000 entries, the largest kind
// of body the protocol carries routinely.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/json.h"
#include "protocol/messages.h"

namespace peekfs::bench {
namespace {

// Name, time and size differ from entry to entry, so the body is not one record repeated; the last
// size is 4096 * 9999 = 40955904. The times are above 2^53, where a double no longer holds every
// integer.
listReply bigListReply() {
  listReply reply;
  reply.Results.emplace_back();
  listResult& r = reply.Results.back();
  r.Path = "/var/lib/data";
  for (int i = 0; i < 10000; ++i) {
    r.Entries.push_back({0644, 1700000000123456789 + i, "entry-" + std::to_string(i) + ".log",
                         int64_t{4096} * i, "file"});
  }
  return reply;
}

void BM_EncodeListReply(benchmark::State& state) {
  listReply reply = bigListReply();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = json::encode(reply);
    // The reply stays the same, so the last body's length stands for every pass in the byte rate.
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeListReply)->Unit(benchmark::kMicrosecond);

void BM_DecodeListReply(benchmark::State& state) {
  std::string body = json::encode(bigListReply());
  for (auto _ : state) {
    // A new reply for each pass, so no memory of the previous one is reused; freeing the entries
    // is timed too.
    listReply reply;
    if (!json::decode(body, reply).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(reply.Results.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeListReply)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace peekfs::bench

BENCHMARK_MAIN();
