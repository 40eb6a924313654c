// The typed client against the real helper: replies as records, server errors
// told apart from transport failures, batched LISTs, the pipelined reader.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/lib/client.h"
#include "e2e_fixture.h"
#include "in_process_helper.h"

namespace peekfs::e2e {
namespace {

using namespace std::chrono_literals;
using client::Client;
using client::Error;

// The session runs in-process (the helper's Server on a thread): these tests
// are about the client, not about starting processes.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = std::make_unique<InProcessHelper>();
    conn_ = &helper_->connection();
    client_ = std::make_unique<Client>(*conn_, client::defaultRoute());
    auto hello = client_->hello();
    ASSERT_TRUE(hello.ok()) << hello.error().message();
  }

  // A second client on the same connection under another route.
  Client clientFor(routeRequest route) { return Client(*conn_, std::move(route)); }

  ScratchDir dir_;
  std::unique_ptr<InProcessHelper> helper_;
  client::Connection* conn_ = nullptr;
  std::unique_ptr<Client> client_;
};

void expectServerError(const Error& e, std::string_view errnoName, std::string_view message) {
  EXPECT_EQ(e.kind(), Error::Kind::kServer) << e.message();
  EXPECT_EQ(e.errnoName(), errnoName);
  EXPECT_EQ(e.message(), message);
}

TEST(ClientHelloTest, WindowIsTheNegotiatedOne) {
  for (auto [asked, granted] : {std::pair<int64_t, int64_t>{1000, 64}, {3, 3}, {1, 1}}) {
    auto conn = startHelper();
    Client c(*conn, client::defaultRoute());
    auto hello = c.hello(asked);
    ASSERT_TRUE(hello.ok()) << hello.error().message();
    EXPECT_EQ(hello->MaxInFlight, granted);
    EXPECT_EQ(c.window(), granted);
    // A second HELLO is the helper's refusal, not a broken connection.
    auto again = c.hello(asked);
    ASSERT_FALSE(again.ok());
    expectServerError(again.error(), "EPROTO", "HELLO was already completed");
  }
}

TEST_F(ClientTest, RepliesAreDecodedRecords) {
  std::string file = dir_.writeFile("f", "hello", 0640);
  auto st = client_->stat(file);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Type, "file");
  EXPECT_EQ(st->Size, 5);
  EXPECT_EQ(st->Mode, 0640u);
  EXPECT_EQ(st->MtimeNs, ScratchDir::kFixedTime);

  auto opened = client_->open(file);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto chunk = client_->read(opened->Handle, 1, 3);
  ASSERT_TRUE(chunk.ok()) << chunk.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk->data().data()), chunk->data().size()),
            "ell");
  EXPECT_FALSE(chunk->endOfFile);
  auto closed = client_->close(opened->Handle);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->Handle, opened->Handle);

  std::string twice[] = {dir_.path(), dir_.path()};
  auto listed = client_->list(twice);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  ASSERT_EQ(listed->at(1).Entries.size(), 1u);
  EXPECT_EQ(listed->at(1).Entries[0].Name, "f");
  EXPECT_EQ(listed->at(1).Entries[0].Mode, 0640u);

  auto rtt = client_->ping();
  ASSERT_TRUE(rtt.ok());
  EXPECT_GT(rtt->count(), 0);
}

TEST_F(ClientTest, ServerErrorsCarryTheirNameAndMessage) {
  std::string missing = dir_.at("missing");
  expectServerError(client_->stat(missing).error(), "ENOENT",
                    "lstat " + missing + ": no such file or directory");
  expectServerError(client_->open(dir_.path()).error(), "EISDIR", "path is a directory");
  expectServerError(client_->read(999, 0, 10).error(), "ESTALE", "unknown handle");
  expectServerError(client_->close(999).error(), "ESTALE", "unknown handle");
  // The route travels with every request.
  routeRequest podman = client::defaultRoute();
  podman.Target = "podman";
  expectServerError(clientFor(podman).stat(dir_.path()).error(), "EACCES",
                    "helper accepts only an explicit Docker container route");
  // A failed request leaves the session usable.
  EXPECT_TRUE(client_->stat(dir_.path()).ok());
}

TEST_F(ClientTest, HandlesAreBoundToTheRouteThatOpenedThem) {
  auto opened = client_->open(dir_.writeFile("f", "data"));
  ASSERT_TRUE(opened.ok());
  routeRequest other = client::defaultRoute();
  other.Container = "elsewhere";
  expectServerError(clientFor(other).read(opened->Handle, 0, 4).error(), "EACCES",
                    "handle belongs to a different Node or Env");
  EXPECT_TRUE(client_->read(opened->Handle, 0, 4).ok());
}

TEST(ClientTransportTest, FailuresOfTheConnectionAreNotServerErrors) {
  struct Case {
    const char* name;
    std::string script;  // stands in for the helper
    Status::Code code;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      // Exits after the first byte of HELLO, so that sending the rest may fail
      // or not: either way the outcome is the same.
      {"helper exits", "head -c 1 >/dev/null", Status::Code::kClosed, client::kDefaultTimeout},
      {"helper exits at once", "exit 0", Status::Code::kClosed, client::kDefaultTimeout},
      // A header announcing 5 payload bytes, then only 2 of them.
      {"torn frame",
       R"(head -c 1 >/dev/null; printf '\000\000\000\005\000\000\000\000\000\000\000\001\002ab')",
       Status::Code::kUnexpectedEnd, client::kDefaultTimeout},
      // Nothing races the silence, so a short time-out is safe here.
      {"no answer in time", "exec sleep 10", Status::Code::kSystem, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = startHelper({"/bin/sh", "-c", c.script});
    Client client(*conn, client::defaultRoute(), c.timeout);
    auto hello = client.hello();
    ASSERT_FALSE(hello.ok());
    EXPECT_TRUE(hello.error().isTransport());
    EXPECT_TRUE(hello.error().errnoName().empty());
    EXPECT_EQ(hello.error().status().code(), c.code) << hello.error().message();
  }
}

TEST_F(ClientTest, ListEachBatchesAnyNumberOfPathsAndIsolatesFailures) {
  std::vector<std::string> paths;
  for (int i = 0; i < 150; ++i) {
    std::string name = std::string("d").append(std::to_string(i));
    paths.push_back(dir_.makeDir(name));
    dir_.writeFile(name + "/only", std::to_string(i));
  }
  paths[3] = dir_.writeFile("plain", "x");  // not a directory
  paths[100] = dir_.at("missing");
  auto results = client_->listEach(paths);
  ASSERT_EQ(results.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    if (i == 3 || i == 100) continue;
    ASSERT_TRUE(results[i].ok()) << results[i].error().message();
    EXPECT_EQ(results[i]->Path, paths[i]);
    ASSERT_EQ(results[i]->Entries.size(), 1u);
    EXPECT_EQ(results[i]->Entries[0].Name, "only");
    EXPECT_EQ(results[i]->Entries[0].Size, static_cast<int64_t>(std::to_string(i).size()));
  }
  ASSERT_FALSE(results[3].ok());
  EXPECT_EQ(results[3].error().errnoName(), "ENOTDIR");
  ASSERT_FALSE(results[100].ok());
  EXPECT_EQ(results[100].error().errnoName(), "ENOENT");

  // Large reported sizes only split the LISTs further; the results are the same.
  std::vector<int64_t> hints(paths.size(), 600 * 1024);
  auto split = client_->listEach(paths, hints);
  ASSERT_EQ(split.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(split[i].ok(), results[i].ok());
  EXPECT_EQ(split[149]->Entries[0].Name, "only");
}

TEST_F(ClientTest, PipelinedReaderDeliversTheWholeFileInOrder) {
  struct Case {
    const char* name;
    size_t size;
    client::PipelineOptions options;
  };
  const Case cases[] = {
      {"5 MiB + 3, default chunks", 5 * 1024 * 1024 + 3, {}},
      {"5 MiB + 3, small chunks, deep", 5 * 1024 * 1024 + 3, {4096, 64}},
      {"one READ at a time", 300001, {65536, 1}},
      {"exact multiple of the chunk size", 2 * 1024 * 1024, {1 << 20, 4}},
      {"empty file", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = patternBytes(c.size);
    std::string path = dir_.writeFile("big", content);
    std::string got;
    size_t largestPiece = 0;
    bool emptyPiece = false;
    auto read = client_->readFile(
        path,
        [&](std::span<const uint8_t> data) {
          got.append(reinterpret_cast<const char*>(data.data()), data.size());
          largestPiece = std::max(largestPiece, data.size());
          emptyPiece |= data.empty();
          return Status::Ok();
        },
        c.options);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->bytes, c.size);
    EXPECT_EQ(read->meta.Size, static_cast<int64_t>(c.size));
    EXPECT_TRUE(got == content) << "content differs";
    EXPECT_LE(largestPiece, client::kDataPiece);
    EXPECT_FALSE(emptyPiece);
    // Replies to READs past the end were drained, not left behind.
    EXPECT_EQ(conn_->receive(20ms).status().sysErrno(), ETIMEDOUT);
    // And the handle was closed.
    expectServerError(client_->read(read->meta.Handle, 0, 1).error(), "ESTALE", "unknown handle");
  }
}

TEST_F(ClientTest, ASinkFailureStopsTheReadAndTheHandleIsClosed) {
  std::string path = dir_.writeFile("big", patternBytes(3 * 1024 * 1024));
  int calls = 0;
  auto read = client_->readFile(path,
                                [&](std::span<const uint8_t>) {
                                  ++calls;
                                  return Status::System(ENOSPC, "write: no space left on device");
                                },
                                {65536, 8});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), Error::Kind::kLocal);
  EXPECT_EQ(read.error().message(), "write: no space left on device");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(conn_->receive(20ms).status().sysErrno(), ETIMEDOUT);  // nothing left over
  auto opened = client_->open(path);  // the session goes on; the old handle is gone
  ASSERT_TRUE(opened.ok());
  expectServerError(client_->read(opened->Handle - 1, 0, 1).error(), "ESTALE", "unknown handle");
}

// A helper that answers a request only after the next one came: the first
// has timed out by then, and its late reply must be dropped, not kept.
TEST(ClientTransportTest, LateRepliesOfAbandonedRequestsAreDropped) {
  auto conn = startHelper({kFakeHelper, "late"});
  Client client(*conn, client::defaultRoute());
  ASSERT_TRUE(client.hello().ok());
  uint64_t first = conn->nextRequestId();
  ASSERT_TRUE(conn->send(first, opcode::kStat, "{}").ok());
  // The fake holds the first request until another arrives: nothing races.
  EXPECT_EQ(conn->await(first, 100ms).status().sysErrno(), ETIMEDOUT);
  auto second = client.stat("/x");  // the late reply arrives before this one
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->Type, "file");
  EXPECT_EQ(conn->receive(0ms).status().sysErrno(), ETIMEDOUT);  // dropped
  EXPECT_TRUE(client.stat("/y").ok());                           // and the connection goes on
}

// With standard input and output closed, the pipes to the helper get the
// descriptors 0 and 1 themselves; the helper must still see them.
TEST(ClientTransportTest, TheHelperStartsWhenStandardDescriptorsAreClosed) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(0);
    ::close(1);
    auto conn = client::Connection::spawn({kHelper});
    if (!conn.ok()) ::_exit(2);
    Client c(**conn, client::defaultRoute(), 5s);
    ::_exit(c.hello().ok() && c.stat("/").ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace peekfs::e2e
