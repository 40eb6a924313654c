// The typed client against the real helper: replies as records, server errors
// told apart from transport failures, batched LISTs, the pipelined reader.
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "client/lib/client.h"
#include "client/lib/write_behind.h"
#include "e2e_fixture.h"
#include "in_process_helper.h"
#include "protocol/endian.h"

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
  // Each case also through a sink that writes on a thread of its own, out of
  // the pipes the connection puts the data into.
  for (const Case& c : cases) {
    for (bool behind : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (behind ? ", written behind" : ""));
      std::string content = patternBytes(c.size);
      std::string path = dir_.writeFile("big", content);
      std::string got;
      size_t largestPiece = 0;
      bool emptyPiece = false;
      client::ChunkSink collect = [&](std::span<const uint8_t> data) {
        got.append(reinterpret_cast<const char*>(data.data()), data.size());
        largestPiece = std::max(largestPiece, data.size());
        emptyPiece |= data.empty();
        return Status::Ok();
      };
      client::Outcome<client::FileRead> read = Error::local(Status::Invalid("not read"));
      if (behind) {
        std::unique_ptr<client::WriteBehindSink> sink = client::WriteBehindSink::start(-1, collect);
        ASSERT_NE(sink, nullptr);
        read = client_->readFile(path, *sink, c.options);
        EXPECT_TRUE(sink->finish().ok());
      } else {
        read = client_->readFile(path, collect, c.options);
      }
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ(read->bytes, c.size);
      EXPECT_EQ(read->meta.Size, static_cast<int64_t>(c.size));
      EXPECT_TRUE(got == content) << "content differs";
      EXPECT_LE(largestPiece, behind ? client::kWriteBehindBufferBytes : client::kDataPiece);
      EXPECT_FALSE(emptyPiece);
      // Replies to READs past the end were drained, not left behind.
      EXPECT_EQ(conn_->receive(20ms).status().sysErrno(), ETIMEDOUT);
      // And the handle was closed.
      expectServerError(client_->read(read->meta.Handle, 0, 1).error(), "ESTALE", "unknown handle");
    }
  }
}

TEST_F(ClientTest, ASinkFailureStopsTheReadAndTheHandleIsClosed) {
  std::string path = dir_.writeFile("big", patternBytes(3 * 1024 * 1024));
  for (bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "written behind" : "written by the reading thread");
    std::atomic<int> calls = 0;
    client::ChunkSink failing = [&](std::span<const uint8_t>) {
      ++calls;
      return Status::System(ENOSPC, "write: no space left on device");
    };
    client::Outcome<client::FileRead> read = Error::local(Status::Invalid("not read"));
    if (behind) {
      std::unique_ptr<client::WriteBehindSink> sink = client::WriteBehindSink::start(-1, failing);
      ASSERT_NE(sink, nullptr);
      read = client_->readFile(path, *sink, {65536, 8});
      Status finished = sink->finish();
      EXPECT_EQ(finished.message(), "write: no space left on device");
    } else {
      read = client_->readFile(path, failing, {65536, 8});
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), Error::Kind::kLocal);
    EXPECT_EQ(read.error().message(), "write: no space left on device");
    EXPECT_EQ(calls, 1);  // not called again once it failed
    EXPECT_EQ(conn_->receive(20ms).status().sysErrno(), ETIMEDOUT);  // nothing left over
    auto opened = client_->open(path);  // the session goes on; the old handle is gone
    ASSERT_TRUE(opened.ok());
    expectServerError(client_->read(opened->Handle - 1, 0, 1).error(), "ESTALE", "unknown handle");
    ASSERT_TRUE(client_->close(opened->Handle).ok());
  }
}

std::string fileContent(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Over a spawned helper's pipe, as the command line runs it, the data is
// spliced into the sink's pipes and from there into the destination where it
// takes a splice; where it does not, the writer is given the data instead.
TEST(WriteBehindTest, DataReachesTheDestinationBySpliceOrThroughTheWriter) {
  ScratchDir dir;
  std::string content = patternBytes(5 * 1024 * 1024 + 7);
  std::string path = dir.writeFile("big", content);
  auto conn = startHelper();
  Client client(*conn, client::defaultRoute());
  ASSERT_TRUE(client.hello().ok());
  struct Case {
    const char* name;
    int flags;  // for the destination file; 0: no descriptor
    bool spliced;
  };
  const Case cases[] = {
      {"a file", O_WRONLY | O_CREAT | O_TRUNC, true},
      {"a file for appending (no splice)", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, false},
      {"no descriptor", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir.path() + "/out";
    int fd = c.flags == 0 ? -1 : ::open(out.c_str(), c.flags | O_CLOEXEC, 0600);
    std::string written;
    std::atomic<size_t> spliced = 0;
    auto sink = client::WriteBehindSink::start(
        fd,
        [&](std::span<const uint8_t> data) {
          written.append(reinterpret_cast<const char*>(data.data()), data.size());
          return fd < 0 ? Status::Ok() : writeAll(fd, data);
        },
        [&](size_t n) { spliced += n; });
    ASSERT_NE(sink, nullptr);
    auto read = client.readFile(path, *sink, {1 << 20, 8});
    ASSERT_TRUE(sink->finish().ok());
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(spliced, c.spliced ? content.size() : 0);
    EXPECT_EQ(written.size(), c.spliced ? 0 : content.size());
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE((fd < 0 ? written : fileContent(out)) == content) << "content differs";
  }
}

// The sink's pipe fills by the number of pieces in it as well as by their
// bytes: a pipe full of small pieces (spliced, or written after a frame's
// header) goes to the writer at once, so that the transport's next splice
// finds room. Here the test plays the transport, one byte at a time.
TEST(WriteBehindTest, APipeFullOfSmallPiecesIsHandedOverBeforeTheNextSplice) {
  ScratchDir dir;
  constexpr size_t kPieces = 3000;  // more than a pipe has room for
  std::string expected = patternBytes(kPieces);
  // Spliced out of the page cache, as the helper's data is: a written byte
  // cannot join such a piece, so it makes one of its own.
  int file = ::open(dir.writeFile("pieces", expected).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  std::string written;
  auto sink = client::WriteBehindSink::start(-1, [&](std::span<const uint8_t> data) {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Status::Ok();
  });
  ASSERT_NE(sink, nullptr);
  for (size_t i = 0; i < kPieces; i += 2) {
    loff_t at = static_cast<loff_t>(i);
    ASSERT_EQ(::splice(file, &at, sink->spliceTarget(), nullptr, 1, SPLICE_F_NONBLOCK), 1)
        << "after " << i << " bytes: " << ::strerror(errno);
    sink->spliced(1);
    ASSERT_TRUE(sink->write({reinterpret_cast<const uint8_t*>(expected.data()) + i + 1, 1}).ok());
  }
  ASSERT_TRUE(sink->finish().ok());
  ::close(file);
  EXPECT_EQ(written, expected);
}

// A destination that fails, by splice or through the writer, stops the read
// with its failure; the writer is not called again, and the session goes on.
TEST(WriteBehindTest, AFailingDestinationStopsASplicedRead) {
  ScratchDir dir;
  std::string path = dir.writeFile("big", patternBytes(16 * 1024 * 1024));
  std::string readOnly = dir.writeFile("read-only", "");
  auto conn = startHelper();
  Client client(*conn, client::defaultRoute());
  ASSERT_TRUE(client.hello().ok());
  struct Case {
    const char* name;
    bool descriptor;  // a descriptor open for reading only, else none
    int errnoValue;
  };
  const Case cases[] = {{"splice refused", true, EBADF}, {"writer fails", false, ENOSPC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.descriptor ? ::open(readOnly.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    std::atomic<int> calls = 0;
    auto sink = client::WriteBehindSink::start(fd, [&](std::span<const uint8_t>) {
      ++calls;
      return Status::System(ENOSPC, "write: no space left on device");
    });
    ASSERT_NE(sink, nullptr);
    auto read = client.readFile(path, *sink, {1 << 20, 8});
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), Error::Kind::kLocal);
    EXPECT_EQ(read.error().status().sysErrno(), c.errnoValue) << read.error().message();
    EXPECT_EQ(sink->finish().sysErrno(), c.errnoValue);
    EXPECT_EQ(calls, c.descriptor ? 0 : 1);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(client.stat(path).ok());  // the session goes on
  }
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

// File data goes into a descriptor: spliced out of the helper's pipe where
// the destination takes it, written where it does not (a file opened for
// appending refuses splice), and the same bytes either way.
TEST(ClientTransportTest, ReadIntoADescriptorGivesTheFileWhateverTheDestination) {
  ScratchDir dir;
  std::string content = patternBytes(3 * 1024 * 1024 + 5);
  std::string path = dir.writeFile("big", content);
  auto conn = startHelper();
  Client client(*conn, client::defaultRoute());
  ASSERT_TRUE(client.hello().ok());
  struct Case {
    const char* name;
    int flags;  // for a file; 0: a pipe
    client::PipelineOptions options;
  };
  const Case cases[] = {
      {"pipe", 0, {}},
      {"pipe, small chunks", 0, {4096, 64}},
      {"file", O_WRONLY | O_CREAT | O_TRUNC, {}},
      {"file for appending", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, {65536, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    client::Outcome<client::FileRead> read = Error::local(Status::Ok());
    if (c.flags == 0) {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      std::thread reader([&, in = ends[0]] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(in, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        ::close(in);
      });
      read = client.readFileTo(path, ends[1], c.options);
      ::close(ends[1]);
      reader.join();
    } else {
      std::string out = dir.path() + "/out";
      int fd = ::open(out.c_str(), c.flags | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      read = client.readFileTo(path, fd, c.options);
      ::close(fd);
      got = fileContent(out);
    }
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->bytes, content.size());
    EXPECT_TRUE(got == content) << "content differs: " << got.size() << " bytes";
  }
  // A destination that fails (a pipe nobody reads) stops the read with that
  // failure; the rest of the data is drained and the session goes on.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  auto failed = client.readFileTo(path, ends[1]);
  ::close(ends[1]);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), Error::Kind::kLocal);
  EXPECT_EQ(failed.error().status().sysErrno(), EPIPE);
  EXPECT_EQ(conn->receive(20ms).status().sysErrno(), ETIMEDOUT);  // nothing left over
  EXPECT_TRUE(client.stat(path).ok());
}

// Callers on several threads share one connection: whoever waits reads for
// the others, and each gets its own replies.
TEST(ClientTransportTest, ConcurrentCallersEachGetTheirOwnReplies) {
  ScratchDir dir;
  std::string content = patternBytes(2 * 1024 * 1024 + 1);
  std::string path = dir.writeFile("f", content);
  auto conn = startHelper();
  Client client(*conn, client::defaultRoute());
  ASSERT_TRUE(client.hello().ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto st = client.stat(path);
        if (!st.ok() || st->Size != static_cast<int64_t>(content.size())) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      std::string got;
      auto read = client.readFile(path,
                                  [&](std::span<const uint8_t> d) {
                                    got.append(reinterpret_cast<const char*>(d.data()), d.size());
                                    return Status::Ok();
                                  },
                                  {65536, 8});
      if (!read.ok() || got != content) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// This test plays the helper on a pair of pipes, writing reply frames by hand.
class ScriptedHelper {
 public:
  ScriptedHelper() {
    int requests[2];
    int replies[2];
    EXPECT_EQ(::pipe2(requests, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(replies, O_CLOEXEC), 0);
    requests_ = requests[0];
    replies_ = replies[1];
    conn = client::Connection::over(requests[1], replies[0]);
  }
  ~ScriptedHelper() {
    conn.reset();
    ::close(requests_);
    ::close(replies_);
  }
  // Announces a reply of `payloadLength` bytes and writes `first` of them.
  void header(uint64_t id, uint8_t op, uint32_t payloadLength) {
    std::string h(frameHeaderSize, '\0');
    putU32BE(reinterpret_cast<uint8_t*>(h.data()), payloadLength);
    putU64BE(reinterpret_cast<uint8_t*>(h.data()) + 4, id);
    h[12] = static_cast<char>(op);
    bytes(h);
  }
  void dataHeader(uint32_t length, bool endOfFile) {
    std::string h(dataHeaderSize, '\0');
    putU32BE(reinterpret_cast<uint8_t*>(h.data()), length);
    h[4] = endOfFile ? 1 : 0;
    bytes(h);
  }
  void bytes(std::string_view b) {
    ASSERT_TRUE(writeAll(replies_, {reinterpret_cast<const uint8_t*>(b.data()), b.size()}).ok());
  }
  // Reads the next request frame the client sent; gives its id and opcode.
  std::pair<uint64_t, uint8_t> request() {
    uint8_t h[frameHeaderSize];
    readExactly(h, sizeof h);
    std::string payload(getU32BE(h), '\0');
    readExactly(payload.data(), payload.size());
    return {getU64BE(h + 4), h[12]};
  }

  std::unique_ptr<client::Connection> conn;

 private:
  void readExactly(void* into, size_t size) {
    auto* p = static_cast<char*>(into);
    while (size > 0) {
      ssize_t n = ::read(requests_, p, size);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      p += n;
      size -= static_cast<size_t>(n);
    }
  }

  int requests_ = -1;
  int replies_ = -1;
};

class StringSink : public client::DataSink {
 public:
  Status write(std::span<const uint8_t> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return Status::Ok();
  }
  std::string data;
};

// A caller that times out in the middle of its reply leaves the rest to be
// dropped by the next reader, which then finds its own reply intact. The
// helper answers the PING that follows the time-out: the request was late,
// the connection lives on.
TEST(ClientTransportTest, AReplyCutShortByATimeOutIsDroppedAndTheNextOneRead) {
  ScriptedHelper helper;
  client::Connection& conn = *helper.conn;
  uint64_t read = conn.nextRequestId();
  uint64_t stat = conn.nextRequestId();
  ASSERT_TRUE(conn.send(read, opcode::kRead, "{}").ok());
  ASSERT_TRUE(conn.send(stat, opcode::kStat, "{}").ok());
  helper.request();
  helper.request();
  constexpr uint32_t kData = 30000;  // all of it fits in the pipe: nobody reads meanwhile
  std::string data = patternBytes(kData);
  helper.header(read, opcode::kReadData, dataHeaderSize + kData);
  helper.dataHeader(kData, true);
  helper.bytes(std::string_view(data).substr(0, 1000));
  StringSink sink;
  // The rest of the reply is not written before the wait has ended.
  auto cut =
      std::async(std::launch::async, [&] { return conn.awaitData(read, 100ms, kData, sink); });
  auto [ping, op] = helper.request();  // sent once the wait has ended
  EXPECT_EQ(op, opcode::kPing);
  helper.bytes(std::string_view(data).substr(1000));
  helper.header(stat, opcode::kStatReply, 2);
  helper.bytes("{}");
  helper.header(ping, opcode::kPong, 0);
  EXPECT_EQ(cut.get().status().sysErrno(), ETIMEDOUT);
  EXPECT_FALSE(conn.broken());
  EXPECT_EQ(sink.data, data.substr(0, 1000));
  auto next = conn.await(stat, 10s);
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_EQ(next->Opcode, opcode::kStatReply);
  EXPECT_EQ(next->Payload.view(), "{}");
  EXPECT_EQ(conn.receive(0ms).status().sysErrno(), ETIMEDOUT);  // nothing of the first kept
}

// A sink that takes spliced data into a pipe of its own, which has room.
class PipeSink : public client::DataSink {
 public:
  PipeSink() { EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
  ~PipeSink() override {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  Status write(std::span<const uint8_t> d) override { return writeAll(ends_[1], d); }
  int spliceTarget() const override { return ends_[1]; }
  std::string drain() {
    std::string got(1 << 16, '\0');
    ssize_t n = ::read(ends_[0], got.data(), got.size());
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return got;
  }

 private:
  int ends_[2] = {-1, -1};
};

// While the helper is slow to send the rest of a reply, the caller that
// splices it into a descriptor with room sleeps: waiting must not spin (it
// would take the CPU a slow helper may be waiting for).
TEST(ClientTransportTest, WaitingForSplicedDataTakesNoCpu) {
  ScriptedHelper helper;
  client::Connection& conn = *helper.conn;
  uint64_t read = conn.nextRequestId();
  ASSERT_TRUE(conn.send(read, opcode::kRead, "{}").ok());
  helper.request();
  constexpr uint32_t kData = 20000;
  std::string data = patternBytes(kData);
  helper.header(read, opcode::kReadData, dataHeaderSize + kData);
  helper.dataHeader(kData, true);
  helper.bytes(std::string_view(data).substr(0, 1000));
  PipeSink sink;
  auto cpuSeconds = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  std::promise<void> started;
  auto reading = std::async(std::launch::async, [&] {
    double before = cpuSeconds();
    started.set_value();
    auto got = conn.awaitData(read, 60s, kData, sink);
    return std::make_pair(std::move(got), cpuSeconds() - before);
  });
  started.get_future().wait();
  // Long enough for a spinning wait to take a tenth of a second of CPU even
  // on a loaded machine; a sleeping one takes well under a millisecond.
  std::this_thread::sleep_for(1s);
  helper.bytes(std::string_view(data).substr(1000));
  auto [got, cpu] = reading.get();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->length, kData);
  EXPECT_LT(cpu, 0.1) << "seconds of CPU while waiting";
  EXPECT_TRUE(sink.drain() == data);
}

// READ_DATA whose data header does not fit its frame, or that holds more
// than was asked, is refused before any of it reaches the sink; the
// connection reads on past it.
TEST(ClientTransportTest, MalformedDataRepliesAreRefusedAndSkipped) {
  struct Case {
    const char* name;
    uint32_t payload;     // frame payload length
    uint32_t announced;   // data length in the data header
    uint32_t maxData;     // what was asked for
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"length beyond the frame", 8 + 100, 101, 1000, "malformed READ_DATA reply"},
      {"length short of the frame", 8 + 100, 99, 1000, "malformed READ_DATA reply"},
      {"more than asked", 8 + 100, 100, 99,
       "READ_DATA reply holds 100 bytes, more than the 99 asked for"},
      {"shorter than a data header", 5, 0, 1000, "malformed READ_DATA reply"},
      {"sound", 8 + 100, 100, 100, ""},
  };
  ScriptedHelper helper;
  client::Connection& conn = *helper.conn;
  uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ASSERT_TRUE(conn.send(id, opcode::kRead, "{}").ok());
    helper.header(id, opcode::kReadData, c.payload);
    if (c.payload >= dataHeaderSize) {
      helper.dataHeader(c.announced, false);
      helper.bytes(patternBytes(c.payload - dataHeaderSize));
    } else {
      helper.bytes(std::string(c.payload, '\0'));
    }
    StringSink sink;
    auto got = conn.awaitData(id, 10s, c.maxData, sink);
    if (*c.message == '\0') {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->length, c.announced);
      EXPECT_EQ(sink.data, patternBytes(c.announced));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().code(), Status::Code::kInvalid);
      EXPECT_EQ(got.status().message(), c.message);
      EXPECT_TRUE(sink.data.empty());
    }
  }
}

}  // namespace
}  // namespace peekfs::e2e
