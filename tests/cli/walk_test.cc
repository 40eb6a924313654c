// The walk against a helper stand-in in this process that serves a wide
// tree: what the walk holds stays within its budgets however wide the tree.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "client/cli/walk.h"
#include "protocol/json.h"

namespace peekfs::cli {
namespace {

// Every directory holds `fanOut` directories, as deep as anyone asks.
class WideTree : public client::Transport {
 public:
  explicit WideTree(int fanOut) : fanOut_(fanOut) {}

  uint64_t nextRequestId() override { return ++nextId_; }

  Status send(uint64_t id, uint8_t op, std::span<const uint8_t> payload,
              std::chrono::milliseconds) override {
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::string body;
    uint8_t replyOp = opcode::kError;
    if (op == opcode::kHello) {
      body = json::encode(helloReply{16777224, 64, 1});
      replyOp = opcode::kHelloReply;
    } else if (listRequest req; op == opcode::kList && json::decode(text, req).ok()) {
      listReply reply;
      for (const std::string& path : req.Paths) {
        listResult& r = reply.Results.emplace_back();
        r.Path = path;
        for (int i = 0; i < fanOut_; ++i) {
          r.Entries.push_back({0x80000000u | 0755, 0, "d" + std::to_string(i), 4096, "directory"});
        }
      }
      body = json::encode(reply);
      replyOp = opcode::kListReply;
    }
    std::lock_guard lock(mutex_);
    replies_[id] = Frame{id, replyOp, Bytes::CopyOf(body)};
    arrived_.notify_all();
    return Status::Ok();
  }

  Result<Frame> await(uint64_t id, std::chrono::milliseconds) override {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return replies_.contains(id); });
    Frame f = std::move(replies_[id]);
    replies_.erase(id);
    return f;
  }

  void abandon(uint64_t id) override {
    std::lock_guard lock(mutex_);
    replies_.erase(id);
  }

 private:
  int fanOut_;
  std::atomic<uint64_t> nextId_{0};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<uint64_t, Frame> replies_;
};

struct WalkRun {
  WalkStats stats;
  size_t listed = 0;
  int status = 0;
};

WalkRun walkWide(int fanOut, WalkOptions options) {
  WideTree tree(fanOut);
  client::Client client(tree, client::defaultRoute());
  EXPECT_TRUE(client.hello().ok());
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  WalkRun run;
  {
    Output out(null);
    Options opts;
    Context ctx{client, out, opts};
    WalkCallbacks callbacks;
    callbacks.listed = [&](const WalkDir&, const std::vector<listEntry>& entries) {
      EXPECT_EQ(entries.size(), static_cast<size_t>(fanOut));
      ++run.listed;
    };
    listEntry meta{0x80000000u | 0755, 0, "r", 4096, "directory"};
    EXPECT_TRUE(walkTree(ctx, {{"/r", 0, 0, kNoParent, meta}}, options, callbacks, &run.stats));
    run.status = ctx.status;
  }
  ::close(null);
  return run;
}

TEST(WalkTest, AWideTreeIsWalkedWholeWithinTheBudget) {
  // 1 + 8 + 64 + 512 + 4096 directories listed. Breadth first, the walk holds
  // a whole level waiting; past its budget it goes depth first instead.
  WalkRun wide = walkWide(8, {.listBelowDepth = 5});
  WalkRun bounded = walkWide(8, {.listBelowDepth = 5, .depthFirstBytes = 4096});
  for (const WalkRun& run : {wide, bounded}) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.listed, 4681u);
    EXPECT_EQ(run.stats.listed, 4681u);
  }
  EXPECT_GT(wide.stats.peakPendingBytes, 4096u * 100);
  EXPECT_LT(bounded.stats.peakPendingBytes, wide.stats.peakPendingBytes / 8)
      << bounded.stats.peakPendingBytes;
}

TEST(WalkTest, PastItsLimitTheWalkLeavesDirectoriesOutAndSaysSo) {
  WalkRun run =
      walkWide(50, {.listBelowDepth = 4, .depthFirstBytes = 1024, .maxPendingBytes = 8192});
  EXPECT_EQ(run.status, 1);
  EXPECT_LE(run.stats.peakPendingBytes, 8192u);
  EXPECT_LT(run.listed, 1u + 50 + 2500);
  EXPECT_GT(run.listed, 1u);
}

TEST(WalkTest, PastWhatItsCallerMayHoldTheWalkStopsAndSaysSo) {
  // tree keeps every listing until the walk ends: an endless tree must not
  // grow it without bound.
  constexpr size_t kHeld = 64 << 10;
  WalkRun run = walkWide(8, {.listBelowDepth = 5, .maxHeldBytes = kHeld, .entriesHeld = true});
  EXPECT_EQ(run.status, 1);
  EXPECT_LE(run.stats.heldBytes, kHeld);
  EXPECT_GT(run.listed, 1u);
  EXPECT_LT(run.listed, 4681u);
  // Only what was held reached the caller.
  WalkRun whole = walkWide(8, {.listBelowDepth = 5, .entriesHeld = true});
  EXPECT_EQ(whole.status, 0);
  EXPECT_GT(whole.stats.heldBytes, kHeld);
}

}  // namespace
}  // namespace peekfs::cli
