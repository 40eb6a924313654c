/*
 * Tests who owns a descriptor and when it is released. SharedFile counts running reads and puts
 * off the release until the last one ends, ReadLease ties one read to a scope, and HandleTable
 * maps numbers to entries that pair a file with the route it was opened under. Real descriptors on
 * /dev/null are used, so a release can be seen by asking the kernel.
 */
#include "files/handles.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace peekfs {
namespace {

// F_GETFD changes nothing and fails with EBADF on a number that is not open. The errno it leaves
// behind is what the first SharedFile test reads.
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
  // With two reads running, close only bars new ones; the descriptor goes with the second endRead.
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
    // POSIX hands out the lowest free number, so the new open gets the one just released. A
    // repeated release would now hit this unrelated descriptor, which the check after the scope
    // would notice.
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
    // The lease still counts as a running read, so the release waits for its destructor at the
    // closing brace.
    file.close();
    EXPECT_TRUE(isOpenDescriptor(fd));
  }
  EXPECT_FALSE(isOpenDescriptor(fd));
  ReadLease late(file);
  EXPECT_FALSE(late.held());
}

// Only the container varies, which is enough to make two routes differ.
routeRequest route(std::string container) {
  return {"n", "e", "docker", std::move(container)};
}

TEST(HandleTable, NumbersFromOneWithoutReuse) {
  HandleTable table;
  auto file = std::make_shared<SharedFile>(openDevNull(), "/dev/null");
  EXPECT_EQ(table.addHandle(file, route("a")), 1u);
  EXPECT_EQ(table.addHandle(file, route("b")), 2u);
  EXPECT_NE(table.takeHandle(2, route("b")).entry, nullptr);
  EXPECT_EQ(table.takeHandle(2, route("b")).entry, nullptr);  // already gone
  // Number 2 is free again but is not given out, so an old number held by a client can't come to
  // mean another file.
  EXPECT_EQ(table.addHandle(file, route("c")), 3u);

  // Three kinds of missing number: one already taken out, one never issued, and one not issued
  // yet.
  EXPECT_EQ(table.findHandle(2), nullptr);
  EXPECT_EQ(table.findHandle(0), nullptr);
  EXPECT_EQ(table.findHandle(4), nullptr);
  auto entry = table.findHandle(3);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->route->Container, "c");
  EXPECT_EQ(entry->file, file);
}

TEST(HandleTable, AFoundEntryOutlivesItsRemoval) {
  HandleTable table;
  int fd = openDevNull();
  uint64_t number = table.addHandle(std::make_shared<SharedFile>(fd, "/dev/null"), route("a"));
  auto entry = table.findHandle(number);
  // Taking returns the same entry that was found before, and the reference held here keeps it
  // usable once the table has dropped it.
  EXPECT_EQ(table.takeHandle(number, route("a")).entry, entry);
  EXPECT_EQ(table.findHandle(number), nullptr);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->file->path(), "/dev/null");
  EXPECT_TRUE(isOpenDescriptor(fd)) << "dropping does not close";
  // Closing the file is a step of its own, left to whoever took the entry.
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
  // Emptying the table does not restart the numbering, and a closed file can still be added.
  EXPECT_EQ(table.addHandle(held, route("c")), 3u);
}

TEST(HandleTable, TakesOnlyUnderTheRouteOfTheOpen) {
  HandleTable table;
  uint64_t number =
      table.addHandle(std::make_shared<SharedFile>(openDevNull(), "/dev/null"), route("a"));
  HandleTable::Taken refused = table.takeHandle(number, route("b"));
  // otherRoute separates a handle that exists under a different route from one that does not
  // exist; entry is null in both cases.
  EXPECT_TRUE(refused.otherRoute);
  EXPECT_EQ(refused.entry, nullptr);
  EXPECT_NE(table.findHandle(number), nullptr) << "a refused take leaves the handle open";
  HandleTable::Taken unknown = table.takeHandle(number + 1, route("a"));
  EXPECT_FALSE(unknown.otherRoute);
  EXPECT_EQ(unknown.entry, nullptr);
}

TEST(HandleTable, HandlesUnderOneRouteShareOneCopyOfIt) {
  HandleTable table;
  auto file = std::make_shared<SharedFile>(openDevNull(), "/dev/null");
  routeRequest longRoute = route("a");
  // A node name of 1 MiB shows why sharing matters: a copy per handle would cost that much each
  // time.
  longRoute.Node.assign(1 << 20, 'n');
  uint64_t first = table.addHandle(file, longRoute);
  uint64_t second = table.addHandle(file, longRoute);
  uint64_t other = table.addHandle(file, route("b"));
  // Compares pointers, not contents, so equal but separate copies would fail.
  EXPECT_EQ(table.findHandle(first)->route, table.findHandle(second)->route);
  EXPECT_NE(table.findHandle(first)->route, table.findHandle(other)->route);

  // The shared copy lives while any handle uses it, and is freed with the last.
  std::weak_ptr<const routeRequest> shared = table.findHandle(first)->route;
  // The returned entry is a temporary that dies with this statement, so it does not keep the route
  // alive for the expiry checks. The weak pointer adds no owner either.
  ASSERT_NE(table.takeHandle(first, longRoute).entry, nullptr);
  EXPECT_FALSE(shared.expired());
  ASSERT_NE(table.takeHandle(second, longRoute).entry, nullptr);
  EXPECT_TRUE(shared.expired());
  // The route was freed just before, so adding it again must produce a fresh, complete copy
  // instead of finding the dead one.
  uint64_t again = table.addHandle(file, longRoute);
  EXPECT_EQ(table.findHandle(again)->route->Node.size(), size_t{1} << 20);
}

TEST(SameRoute, ComparesAllFourStringsByteForByte) {
  const routeRequest base{"n", "e", "docker", "c"};
  EXPECT_TRUE(sameRoute(base, routeRequest{"n", "e", "docker", "c"}));
  // From here each case changes one member, in the order Node, Environment, Target, Container, so
  // leaving any of them out of the comparison fails a line.
  EXPECT_FALSE(sameRoute(base, routeRequest{"N", "e", "docker", "c"}));
  EXPECT_FALSE(sameRoute(base, routeRequest{"n", "e ", "docker", "c"}));
  EXPECT_FALSE(sameRoute(base, routeRequest{"n", "e", "dockeR", "c"}));
  EXPECT_FALSE(sameRoute(base, routeRequest{"n", "e", "docker", "c2"}));
}

}  // namespace
}  // namespace peekfs
