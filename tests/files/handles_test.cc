#include "files/handles.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace peekfs {
namespace {

bool isOpenDescriptor(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int openDevNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(SharedFile, KeepsTheDescriptorUntilTheLastRunningReadEnds) {
  int fd = openDevNull();
  SharedFile file(fd, "/dev/null");
  ASSERT_TRUE(file.beginRead());
  ASSERT_TRUE(file.beginRead());
  file.close();
  EXPECT_FALSE(file.beginRead()) << "a read that starts after the close is refused";
  EXPECT_TRUE(isOpenDescriptor(fd)) << "released under two running reads";
  file.endRead();
  EXPECT_TRUE(isOpenDescriptor(fd)) << "released under one running read";
  file.endRead();
  EXPECT_FALSE(isOpenDescriptor(fd));
  EXPECT_EQ(errno, EBADF);
}

TEST(SharedFile, ClosesOnceAndAtOnceWithoutReads) {
  int fd = openDevNull();
  {
    SharedFile file(fd, "/dev/null");
    file.close();
    EXPECT_FALSE(isOpenDescriptor(fd));
    // Occupy the number again: a second close, or the destructor, must not release it.
    int reused = openDevNull();
    ASSERT_EQ(reused, fd);
    file.close();
  }
  EXPECT_TRUE(isOpenDescriptor(fd));
  ::close(fd);
}

TEST(SharedFile, ReleasesAFileNeverClosedWhenTheLastReferenceGoes) {
  int fd = openDevNull();
  { SharedFile file(fd, "/dev/null"); }
  EXPECT_FALSE(isOpenDescriptor(fd));
}

TEST(ReadLease, EndsItsReadAtScopeExit) {
  int fd = openDevNull();
  SharedFile file(fd, "/dev/null");
  {
    ReadLease lease(file);
    EXPECT_TRUE(lease.held());
    file.close();
    EXPECT_TRUE(isOpenDescriptor(fd));
  }
  EXPECT_FALSE(isOpenDescriptor(fd));
  ReadLease late(file);
  EXPECT_FALSE(late.held());
}

routeRequest route(std::string container) {
  return {"n", "e", "docker", std::move(container)};
}

TEST(HandleTable, NumbersFromOneWithoutReuse) {
  HandleTable table;
  auto file = std::make_shared<SharedFile>(openDevNull(), "/dev/null");
  EXPECT_EQ(table.addHandle(file, route("a")), 1u);
  EXPECT_EQ(table.addHandle(file, route("b")), 2u);
  table.dropHandle(2);
  table.dropHandle(2);  // already gone: nothing happens
  EXPECT_EQ(table.addHandle(file, route("c")), 3u);

  EXPECT_EQ(table.findHandle(2), nullptr);
  EXPECT_EQ(table.findHandle(0), nullptr);
  EXPECT_EQ(table.findHandle(4), nullptr);
  auto entry = table.findHandle(3);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->route.Container, "c");
  EXPECT_EQ(entry->file, file);
}

TEST(HandleTable, AFoundEntryOutlivesItsRemoval) {
  HandleTable table;
  int fd = openDevNull();
  uint64_t number = table.addHandle(std::make_shared<SharedFile>(fd, "/dev/null"), route("a"));
  auto entry = table.findHandle(number);
  table.dropHandle(number);
  EXPECT_EQ(table.findHandle(number), nullptr);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->file->path(), "/dev/null");
  EXPECT_TRUE(isOpenDescriptor(fd)) << "dropping does not close";
  entry->file->close();
  EXPECT_FALSE(isOpenDescriptor(fd));
}

TEST(HandleTable, CloseAllHandlesEmptiesTheTableAndClosesEveryFile) {
  HandleTable table;
  int first = openDevNull();
  int second = openDevNull();
  auto held = std::make_shared<SharedFile>(second, "/dev/null");
  table.addHandle(std::make_shared<SharedFile>(first, "/dev/null"), route("a"));
  table.addHandle(held, route("b"));
  table.closeAllHandles();
  EXPECT_EQ(table.findHandle(1), nullptr);
  EXPECT_EQ(table.findHandle(2), nullptr);
  EXPECT_FALSE(isOpenDescriptor(first));
  EXPECT_FALSE(isOpenDescriptor(second)) << "closed even while another reference is held";
  EXPECT_FALSE(held->beginRead());
  EXPECT_EQ(table.addHandle(held, route("c")), 3u);
}

TEST(SameRoute, ComparesAllFourStringsByteForByte) {
  const routeRequest base{"n", "e", "docker", "c"};
  EXPECT_TRUE(sameRoute(base, routeRequest{"n", "e", "docker", "c"}));
  EXPECT_FALSE(sameRoute(base, routeRequest{"N", "e", "docker", "c"}));
  EXPECT_FALSE(sameRoute(base, routeRequest{"n", "e ", "docker", "c"}));
  EXPECT_FALSE(sameRoute(base, routeRequest{"n", "e", "dockeR", "c"}));
  EXPECT_FALSE(sameRoute(base, routeRequest{"n", "e", "docker", "c2"}));
}

}  // namespace
}  // namespace peekfs
