// Standard streams shared with a parent can arrive non-blocking: a full
// output or an empty input must mean "wait", never a failed session.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "protocol/input.h"

namespace peekfs {
namespace {

void makeNonBlocking(int fd) {
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

TEST(NonBlockingIoTest, WriteAllWaitsForAFullPipeToDrain) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  makeNonBlocking(fds[1]);
  std::string data(1 << 20, 'w');  // far more than the pipe holds
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(writeAll(fds[1], {reinterpret_cast<const uint8_t*>(data.data()), data.size()}).ok());
  closeQuietly(fds[1]);
  reader.join();
  closeQuietly(fds[0]);
  EXPECT_EQ(got, data);
}

TEST(NonBlockingIoTest, InputWaitsForDataOnAnEmptyPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  makeNonBlocking(fds[0]);
  InputStream in(fds[0]);
  BufferedInput reader(in);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(writeAll(fds[1], {reinterpret_cast<const uint8_t*>("late"), 4}).ok());
    closeQuietly(fds[1]);
  });
  uint8_t buf[4];
  auto got = reader.readFull(buf);
  writer.join();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "late");
}

}  // namespace
}  // namespace peekfs
