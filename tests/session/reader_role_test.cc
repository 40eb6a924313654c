// The reading role: the reader keeps it through quick inline requests, loses
// it to the standby when one runs a whole tick, and every standby leaves when
// the reading ends.
#include "session/reader_role.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace peekfs {
namespace {

using namespace std::chrono_literals;

// A tick that never passes within a test: only end() lets a standby go.
constexpr auto kNever = std::chrono::hours(1);

TEST(ReaderRoleTest, QuickInlineRequestsKeepTheRole) {
  ReaderRole role(kNever);
  auto standby = std::async(std::launch::async, [&] { return role.standBy(); });
  for (int i = 0; i < 100; ++i) {
    uint64_t token = role.beginInline();
    EXPECT_TRUE(role.endInline(token));
  }
  role.end(Status::EndOfInput());
  EXPECT_FALSE(standby.get());  // left because the reading ended, not to read
  EXPECT_EQ(role.awaitEnd().code(), Status::Code::kEndOfInput);
}

TEST(ReaderRoleTest, AnInlineRequestThatRunsATickIsTakenOver) {
  ReaderRole role(1ms);
  auto standby = std::async(std::launch::async, [&] { return role.standBy(); });
  uint64_t token = role.beginInline();
  // The request runs until the standby has taken the role, however long that is.
  EXPECT_TRUE(standby.get());
  EXPECT_FALSE(role.endInline(token));
  // The next request (of the new reader) is its own again.
  uint64_t next = role.beginInline();
  EXPECT_TRUE(role.endInline(next));
  role.end(Status::Ok());
}

TEST(ReaderRoleTest, OnlyOneThreadStandsBy) {
  ReaderRole role(kNever);
  auto first = std::async(std::launch::async, [&] { return role.standBy(); });
  auto second = std::async(std::launch::async, [&] { return role.standBy(); });
  // Whichever came second leaves at once; the other stands by until the end.
  auto ready = [](std::future<bool>& f) { return f.wait_for(1ms) == std::future_status::ready; };
  while (!ready(first) && !ready(second)) {
  }
  std::future<bool>& left = ready(first) ? first : second;
  std::future<bool>& stays = ready(first) ? second : first;
  EXPECT_FALSE(left.get());
  EXPECT_FALSE(ready(stays));
  role.end(Status::Ok());
  EXPECT_FALSE(stays.get());
}

TEST(ReaderRoleTest, EndWakesASleepingStandbyAndNoneStandsByAfter) {
  ReaderRole role(1ms);
  // With no inline request for a while, the standby sleeps until the next one.
  auto standby = std::async(std::launch::async, [&] { return role.standBy(); });
  std::this_thread::sleep_for(100ms);
  role.end(Status::Invalid("broken"));
  EXPECT_FALSE(standby.get());
  EXPECT_FALSE(role.standBy());
  EXPECT_EQ(role.awaitEnd().message(), "broken");
}

TEST(ReaderRoleTest, ASleepingStandbyWakesForTheNextInlineRequest) {
  ReaderRole role(1ms);
  auto standby = std::async(std::launch::async, [&] { return role.standBy(); });
  // Long enough for many quiet ticks: the standby is asleep by now, or soon.
  std::this_thread::sleep_for(200ms);
  uint64_t token = role.beginInline();
  // Woken by this request, it takes the role once the request has run a tick.
  EXPECT_TRUE(standby.get());
  EXPECT_FALSE(role.endInline(token));
  role.end(Status::Ok());
}

}  // namespace
}  // namespace peekfs
