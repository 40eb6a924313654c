/*
 * Runs real handlers from several threads on one shared HandleTable to check what happens when a
 * handle is closed while others use it. Threads only bump atomic counters, and the main thread
 * joins them before it judges the totals. One test mixes readers with two closers; the other
 * releases a group of closers together and counts the winners.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "file_fixture.h"
#include "files/operations.h"

namespace peekfs {
namespace {

// Reads of one handle race its CLOSE (two CLOSEs, in fact). Every READ must
// give the right bytes or one of the two errors of a closed handle; every
// CLOSE must give CLOSE_REPLY or "unknown handle", and at least one CLOSE_REPLY.
TEST(ReadCloseRace, ReadsGiveTheRightBytesOrAClosedHandleError) {
  testing::ScratchDir dir;
  std::string content(256 * 1024, '\0');
  // The pattern repeats only every 251 bytes (7, 138, 18, ...), and no value occurs twice within a
  // period, so bytes taken from a wrong offset show up unless the shift is a multiple of 251.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
  const std::string file = dir.writeFile("data", content);
  const std::string closedMessage = "read " + file + ": file already closed";
  constexpr int kRounds = 30;
  constexpr int kReaders = 6;
  constexpr int kReadsPerReader = 40;

  HandleTable handles;
  std::atomic<int> wrong{0}, data{0}, closedErrors{0}, unknown{0};
  for (int round = 0; round < kRounds; ++round) {
    uint64_t h = testing::openHandle(handles, file);
    ASSERT_NE(h, 0u);
    std::atomic<int> started{0};
    std::atomic<int> closeReplies{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
      // The loop variable r is copied because it changes while the thread runs. The other captures
      // are references, valid because every thread is joined before the round ends.
      threads.emplace_back([&, r] {
        for (int i = 0; i < kReadsPerReader; ++i) {
          // Counted before the read is issued, so the closers can start while reads are still
          // under way. They wait for 6 * 40 / 3 = 80 of the 240 reads.
          started.fetch_add(1);
          // The remainder keeps the offset inside the file, so at least one byte is due. For r = 1
          // and i = 3 the offset is 322106 - 262144 = 59962 and the length 12298.
          uint64_t offset = static_cast<uint64_t>((r * 7919 + i * 104729) % content.size());
          uint64_t length = 1 + (i * 4099) % 65536;
          Reply reply = testing::runRead(testing::readBody(h, offset, length), handles);
          if (const auto* body = std::get_if<DataReply>(&reply)) {
            auto bytes = body->Body.encoded().subspan(dataHeaderSize);
            // substr stops at the end of the content, which is also what a read reaching past the
            // end of the file must return.
            std::string expected = content.substr(offset, length);
            bool same = std::string(bytes.begin(), bytes.end()) == expected;
            (same ? data : wrong).fetch_add(1);
          } else if (const auto* error = std::get_if<ErrorReply>(&reply)) {
            if (error->Errno == ErrorName::kEIO && error->Message == closedMessage) {
              closedErrors.fetch_add(1);
            } else if (error->Errno == ErrorName::kESTALE && error->Message == "unknown handle") {
              unknown.fetch_add(1);
            } else {
              wrong.fetch_add(1);
            }
          } else {
            wrong.fetch_add(1);
          }
        }
      });
    }
    for (int c = 0; c < 2; ++c) {
      threads.emplace_back([&] {
        while (started.load() < kReaders * kReadsPerReader / 3) std::this_thread::yield();
        Reply reply = testing::runClose(testing::handleBody(h), handles);
        if (std::holds_alternative<ControlReply>(reply)) {
          // Counted per round, since each round opens a new handle with two closers of its own.
          closeReplies.fetch_add(1);
        } else if (const auto* error = std::get_if<ErrorReply>(&reply);
                   error == nullptr || error->Errno != ErrorName::kESTALE) {
          wrong.fetch_add(1);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // Exactly one of the two closers gets the control reply; the other must have received ESTALE,
    // or it was counted as wrong.
    EXPECT_EQ(closeReplies.load(), 1) << "round " << round;
    EXPECT_EQ(handles.findHandle(h), nullptr);
  }
  EXPECT_EQ(wrong.load(), 0);
  // These two totals over all rounds keep the test from passing emptily: some reads must have
  // succeeded and some must have met the close.
  EXPECT_GT(data.load(), 0);
  EXPECT_GT(closedErrors.load() + unknown.load(), 0);
  RecordProperty("data", data.load());
  RecordProperty("closed", closedErrors.load());
  RecordProperty("unknown", unknown.load());
}

TEST(Concurrency, OfConcurrentClosesOfOneHandleExactlyOneSucceeds) {
  testing::ScratchDir dir;
  const std::string file = dir.writeFile("data", "x");
  constexpr int kRounds = 300;
  constexpr int kClosers = 4;
  HandleTable handles;
  for (int round = 0; round < kRounds; ++round) {
    uint64_t h = testing::openHandle(handles, file);
    ASSERT_NE(h, 0u);
    // Holds the closers back until all of them exist, so that their calls overlap instead of
    // running one after another.
    std::atomic<bool> go{false};
    std::atomic<int> closeReplies{0}, stale{0};
    std::vector<std::thread> closers;
    for (int c = 0; c < kClosers; ++c) {
      closers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        Reply reply = testing::runClose(testing::handleBody(h), handles);
        if (std::holds_alternative<ControlReply>(reply)) closeReplies.fetch_add(1);
        const auto* error = std::get_if<ErrorReply>(&reply);
        if (error != nullptr && error->Errno == ErrorName::kESTALE) stale.fetch_add(1);
      });
    }
    go.store(true);
    for (std::thread& t : closers) t.join();
    // The fatal checks come after the joins. Returning earlier would destroy joinable threads,
    // which ends the process.
    ASSERT_EQ(closeReplies.load(), 1) << "round " << round;
    ASSERT_EQ(stale.load(), kClosers - 1) << "round " << round;
  }
}

}  // namespace
}  // namespace peekfs
