// What the kernel is shown of the helper's replies, without a mount: names
// that no directory can hold are dropped, mode words become st_mode, error
// names become errno values, and inode numbers follow the kernel's references.
#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/mount/attributes.h"
#include "client/mount/nodes.h"

namespace peekfs::mount {
namespace {

// Attributes as a helper without ids reports them.
RemoteAttr plain(uint32_t mode, int64_t mtimeNs, int64_t size) {
  // The members not set here keep their defaults, which toStat takes as "not reported": it then
  // shows the node's own number, one link and the fallback ids.
  RemoteAttr attr;
  attr.mode = mode;
  attr.mtimeNs = mtimeNs;
  attr.size = size;
  return attr;
}

listEntry named(std::string name, uint32_t mode = 0644) {
  listEntry e;
  e.Name = std::move(name);
  e.Mode = mode;
  return e;
}

TEST(ListingTest, KeepsOnlyNamesADirectoryCanHoldOnceEachInByteOrder) {
  std::vector<listEntry> sent;
  // The explicit length 5 keeps the NUL inside the string; without it the constructor would stop
  // at "nul", which is a name a directory can hold. The 256-byte name is one byte over the longest
  // that is kept, the 255-byte one below.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("nul\0x", 5), std::string(256, 'n')}) {
    sent.push_back(named(bad));
  }
  for (std::string good : {std::string("z"), std::string("\xff"), std::string("B"),
                           std::string("a"), std::string(255, 'n')})
    sent.push_back(named(good));
  sent.push_back(named("a", 0600));  // a second "a": the first one counts

  std::shared_ptr<const Listing> listing = makeListing(sent);
  std::vector<std::string> names;
  for (const listEntry& e : listing->entries) names.push_back(e.Name);
  // Names compare as unsigned bytes: 0x42, 0x61, 0x6e, 0x7a, 0xff. Compared as signed characters,
  // "\xff" would be -1 and come first. The input is sent in another order, so the sorting is
  // tested too.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", std::string(255, 'n'), "z", "\xff"}));
  ASSERT_NE(listing->find("a"), nullptr);
  // 0644 is the mode of the first "a"; the second was sent with 0600 and would show here if it had
  // replaced the first.
  EXPECT_EQ(listing->find("a")->Mode, 0644u);
  // "a/b" was sent and dropped, "c" was not sent at all; a lookup answers both with null.
  EXPECT_EQ(listing->find("a/b"), nullptr);
  EXPECT_EQ(listing->find("c"), nullptr);
}

TEST(AttributesTest, ModeWordsBecomeFileTypesAndPermissionBits) {
  // The permissions are the low nine bits of the word and the kind is in the high ones. A
  // character device needs two bits: 0x04000000 alone gives a block device, and 0x00200000 beside
  // it turns that into a character device. A word without a known kind bit falls back to a regular
  // file.
  struct Case {
    uint32_t word;
    mode_t mode;
  } cases[] = {
      {0644, S_IFREG | 0644},
      {0x80000000 | 0755, S_IFDIR | 0755},
      {0x08000000 | 0777, S_IFLNK | 0777},
      {0x04000000 | 0x00200000 | 0620, S_IFCHR | 0620},
      {0x04000000 | 0660, S_IFBLK | 0660},
      {0x02000000 | 0600, S_IFIFO | 0600},
      {0x01000000 | 0755, S_IFSOCK | 0755},
      {0x00800000 | 0x00400000 | 0755, S_IFREG | S_ISUID | S_ISGID | 0755},
      {0x80000000 | 0x00100000 | 0777, S_IFDIR | S_ISVTX | 0777},
      {0x40000000 | 0644, S_IFREG | 0644},  // bits that are never set change nothing
      {0x00080000 | 0644, S_IFREG | 0644},  // a kind bit that means nothing: shown as a file
  };
  for (const Case& c : cases) EXPECT_EQ(modeFromWord(c.word), c.mode) << std::hex << c.word;
}

TEST(AttributesTest, SizesAndTimesAsTheKernelWantsThem) {
  struct stat st = toStat(plain(0644, -1, -5), 7, Shown{Owner{{}, {}, 1000, 100}, {}});
  EXPECT_EQ(st.st_size, 0) << "a negative size is not believed";
  // Seconds are rounded down, not towards zero: -1 ns is -1 s plus 999999999 ns. Plain division
  // would give 0 s and -1 ns, and tv_nsec must lie between 0 and 999999999.
  EXPECT_EQ(st.st_mtim.tv_sec, -1);
  EXPECT_EQ(st.st_mtim.tv_nsec, 999999999);
  EXPECT_EQ(st.st_ino, 7u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 100u);
  st = toStat(plain(0644, 1000000000123456789, 1025), 8, {});
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  // st_blocks counts units of 512 bytes, rounded up: 1025 bytes fill two and start a third.
  EXPECT_EQ(st.st_blocks, 3);
  EXPECT_EQ(st.st_ctim.tv_nsec, 123456789) << "no change time reported: the modification time";
  // The two times differ in their seconds and in their nanoseconds, so a change time copied from
  // the modification time, or the other way round, is noticed.
  RemoteAttr changed = plain(0644, 1000000000123456789, 1);
  changed.ctimeNs = 2000000000000000005;
  st = toStat(changed, 9, {});
  EXPECT_EQ(st.st_ctim.tv_sec, 2000000000);
  EXPECT_EQ(st.st_ctim.tv_nsec, 5);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST(AttributesTest, ReportedIdsAreShownUnlessTheUserChoseAnOwner) {
  // The first two members are the ids chosen by the user, empty here; the last two are the
  // fallback when the helper reports none.
  const Owner mounting{{}, {}, 1000, 100};
  // 2049 stands for the root's device. An inode number is shown as reported when the file's device
  // equals it.
  const Shown shown{mounting, 2049};
  RemoteAttr none = plain(0644, 0, 1);
  // After mode, time and size come inode, device, links, uid, gid and change time. The uid of 0 is
  // deliberate here: it is a reported value and must not be taken for a missing one.
  RemoteAttr ids{0644, 0, 1, 123456, 2049, 3, 0, 42, std::nullopt};

  struct stat st = toStat(none, 7, shown);
  EXPECT_EQ(st.st_ino, 7u) << "no number reported: the node's own";
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 100u);

  st = toStat(ids, 7, shown);
  EXPECT_EQ(st.st_ino, 123456u);
  EXPECT_EQ(st.st_nlink, 3u);
  EXPECT_EQ(st.st_uid, 0u) << "root's files shown as root's";
  EXPECT_EQ(st.st_gid, 42u);

  // The choice is made for each id by itself: uid 5 replaces the reported 0, while the group stays
  // the reported 42.
  st = toStat(ids, 7, Shown{Owner{5, {}, 1000, 100}, 2049});
  EXPECT_EQ(st.st_uid, 5u) << "-o uid= wins";
  EXPECT_EQ(st.st_gid, 42u) << "no -o gid=: the reported group";

  // Another file system below the root: the same number there is another file.
  RemoteAttr other = ids;
  other.dev = 2050;
  EXPECT_NE(toStat(other, 7, shown).st_ino, 123456u);
  // The node numbers 9 and 7 differ but the shown number does not, so it is derived from the
  // reported device and inode and not from the node.
  EXPECT_EQ(toStat(other, 9, shown).st_ino, toStat(other, 7, shown).st_ino) << "stable";
  other.dev = 2051;
  EXPECT_NE(toStat(other, 7, shown).st_ino, toStat(ids, 7, shown).st_ino);

  // Numbers that no reader can use.
  RemoteAttr odd = ids;
  odd.ino = 0;
  odd.nlink = 0;
  st = toStat(odd, 7, shown);
  EXPECT_EQ(st.st_ino, 7u);
  EXPECT_EQ(st.st_nlink, 1u) << "a listed file has a name";
}

TEST(AttributesTest, ErrorNamesBecomeErrnoValues) {
  // The last two names show the fallback: a name without a mapping of its own becomes EIO, whether
  // it is a real errno name or not.
  struct Case {
    const char* name;
    int value;
  } cases[] = {{"ENOENT", ENOENT}, {"EACCES", EACCES}, {"ENOTDIR", ENOTDIR},
               {"EISDIR", EISDIR}, {"ELOOP", ELOOP},   {"ESTALE", ESTALE},
               {"EIO", EIO},       {"EPROTO", EIO},    {"EWHATEVER", EIO}};
  for (const Case& c : cases) {
    EXPECT_EQ(errnoOf(client::Error::server(c.name, "m")), c.value) << c.name;
  }
  // A transport error comes from a broken connection and not from a reply of the helper, yet the
  // kernel still needs an errno.
  EXPECT_EQ(errnoOf(client::Error::transport(Status::Closed("gone"))), EIO);
}

TEST(NodeTableTest, NumbersFollowTheKernelsReferences) {
  NodeTable nodes("/srv", plain(0x80000000 | 0755, 0, 0));
  Clock::time_point later = Clock::now() + std::chrono::hours(1);
  uint64_t a = nodes.remember(kRootIno, "a", plain(0644, 0, 1), later);
  // The same name and kind under the same parent give the same number. The call still does two
  // things: it stores the new attributes (size 2 below) and adds a reference, so two forgets are
  // needed before the node goes.
  EXPECT_EQ(nodes.remember(kRootIno, "a", plain(0644, 0, 2), later), a);
  ASSERT_TRUE(nodes.find(a, Clock::now()));
  EXPECT_EQ(nodes.find(a, Clock::now())->path, "/srv/a");
  EXPECT_EQ(nodes.find(a, Clock::now())->attr.size, 2);
  nodes.forget(a, 1);
  EXPECT_TRUE(nodes.find(a, Clock::now())) << "one reference is left";
  nodes.forget(a, 1);
  EXPECT_FALSE(nodes.find(a, Clock::now()));
  EXPECT_NE(nodes.remember(kRootIno, "a", plain(0644, 0, 1), later), a) << "numbers are not reused";

  // The same name now holding a directory is another file.
  uint64_t f = nodes.remember(kRootIno, "x", plain(0644, 0, 1), later);
  // The kind is part of what makes a node the same, so a changed kind gives a new number even
  // though the name is still referenced.
  uint64_t d = nodes.remember(kRootIno, "x", plain(0x80000000 | 0755, 0, 1), later);
  EXPECT_NE(f, d);
  EXPECT_TRUE(nodes.find(f, Clock::now())) << "the old file stays until forgotten";
  EXPECT_EQ(nodes.remember(d, "y", plain(0644, 0, 0), later) != 0, true);
  // 0 means that nothing was remembered, so it can't be the number of a node.
  EXPECT_EQ(nodes.remember(12345, "y", plain(0644, 0, 0), later), 0u) << "unknown parent";
  // The root was never handed out by remember, and no count of forgets may remove it.
  nodes.forget(kRootIno, 100);
  EXPECT_TRUE(nodes.find(kRootIno, Clock::now()));
}

TEST(NodeTableTest, ForgottenNodesLeaveNothingBehind) {
  NodeTable nodes("/srv", plain(0x80000000 | 0755, 0, 0));
  Clock::time_point later = Clock::now() + std::chrono::hours(1);
  uint64_t dir = nodes.remember(kRootIno, "d", plain(0x80000000 | 0755, 0, 0), later);
  std::vector<uint64_t> files;
  for (int i = 0; i < 1000; ++i) {
    // Together with the next call this leaves two references on each file, while the directory has
    // one.
    files.push_back(nodes.remember(dir, "f" + std::to_string(i), plain(0644, 0, 1), later));
    (void)nodes.remember(dir, "f" + std::to_string(i), plain(0644, 0, 1), later);
  }
  EXPECT_EQ(nodes.find(files[999], Clock::now())->path, "/srv/d/f999");
  // 1000 files, their directory and the root; the second remember of each file added no node.
  EXPECT_EQ(nodes.size(), 1002u);
  // The kernel forgets in pieces, also with forget_multi's large counts.
  for (uint64_t f : files) nodes.forget(f, 1);
  EXPECT_EQ(nodes.size(), 1002u) << "one reference each is left";
  // A count of 5 exceeds the one reference left. It must end at zero, since a count that wrapped
  // round would keep the node for ever.
  for (uint64_t f : files) nodes.forget(f, 5);
  nodes.forget(dir, 1);
  EXPECT_EQ(nodes.size(), 1u) << "the root alone";
  // The files are gone from the expiry order as well, not just from the table: even long after
  // their time nothing is offered.
  EXPECT_TRUE(nodes.staleFiles(later + std::chrono::hours(1), 0, 10).empty());
  uint64_t again = nodes.remember(kRootIno, "d", plain(0x80000000 | 0755, 0, 0), later);
  EXPECT_NE(again, dir) << "a forgotten name is a new node";
}

TEST(NodeTableTest, TheKernelIsAskedToLetGoOfExpiredFilesLongestKnownFirst) {
  // A clock of our own: time moves only when the test says so.
  const Clock::time_point t0{};
  const auto second = std::chrono::seconds(1);
  NodeTable nodes("/srv", plain(0x80000000 | 0755, 0, 0));
  uint64_t dir = nodes.remember(kRootIno, "d", plain(0x80000000 | 0755, 0, 0), t0 + second);
  std::vector<uint64_t> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(nodes.remember(dir, "f" + std::to_string(i), plain(0644, 0, 1), t0 + second));
  }
  uint64_t young = nodes.remember(dir, "young", plain(0644, 0, 1), t0 + 10 * second);
  (void)nodes.noteOpen(files[2], plain(0644, 0, 1));

  EXPECT_TRUE(nodes.staleFiles(t0, 0, 100).empty()) << "nothing expired yet";
  auto names = [](const std::vector<Dentry>& ds) {
    std::vector<std::string> out;
    for (const Dentry& d : ds) out.push_back(d.name);
    return out;
  };
  // Directories, open files and files younger than the cache time stay.
  std::vector<Dentry> stale = nodes.staleFiles(t0 + 2 * second, 0, 100);
  // f2 is missing because it is open, "d" because it is a directory and "young" because it expires
  // at 10 s and the clock stands at 2 s.
  EXPECT_EQ(names(stale), (std::vector<std::string>{"f0", "f1", "f3", "f4", "f5"}));
  EXPECT_EQ(stale[0], (Dentry{dir, "f0"}));
  // The kernel forgets some; those it kept are asked for again.
  nodes.forget(files[0], 1);
  nodes.forget(files[1], 1);
  // Asking does not remove anything: a file stays in the table, and is offered again, until the
  // kernel forgets it.
  EXPECT_EQ(names(nodes.staleFiles(t0 + 2 * second, 0, 100)),
            (std::vector<std::string>{"f3", "f4", "f5"}));
  // At most `max` at once, and none while no more than `keep` nodes are held
  // (the root, d, f2..f5 and young: 7).
  EXPECT_EQ(nodes.staleFiles(t0 + 2 * second, 0, 2).size(), 2u);
  // 7 nodes are held and 5 may stay, so 2 of the 3 expired files are asked for.
  EXPECT_EQ(nodes.staleFiles(t0 + 2 * second, 5, 100).size(), 2u);
  EXPECT_TRUE(nodes.staleFiles(t0 + 2 * second, 7, 100).empty());
  // Closed, the open file may go too; the young one once it expires.
  nodes.noteClosed(files[2]);
  // f2 returns to its old place before f3: the order is that of first being remembered, not of
  // being closed.
  EXPECT_EQ(names(nodes.staleFiles(t0 + 20 * second, 0, 100)),
            (std::vector<std::string>{"f2", "f3", "f4", "f5", "young"}));
  (void)young;
}

TEST(ListingTest, ExpiredListingsAreLetGo) {
  const Clock::time_point t0{};
  const auto second = std::chrono::seconds(1);
  // The bound counts entries, not listings: "/a" with two names and "/b" with one make 3.
  ListingCache cache(100);
  cache.put("/a", makeListing({named("x"), named("y")}), t0 + second);
  cache.put("/b", makeListing({named("z")}), t0 + 5 * second);
  EXPECT_EQ(cache.entries(), 3u);
  EXPECT_EQ(cache.dropExpired(t0), 0u);
  // The result is the number of entries dropped, here the two of "/a".
  EXPECT_EQ(cache.dropExpired(t0 + 2 * second), 2u);
  EXPECT_EQ(cache.entries(), 1u);
  // Asked with t0, when the listing had not expired yet, so a null can only mean that it was
  // removed.
  EXPECT_EQ(cache.get("/a", t0), nullptr) << "gone, not merely hidden";
  EXPECT_NE(cache.get("/b", t0 + 2 * second), nullptr);
  // The bound holds: the oldest go first.
  std::vector<listEntry> many;
  for (int i = 0; i < 100; ++i) many.push_back(named("n" + std::to_string(i)));
  // 100 new entries and the one of "/b" would make 101, so "/b" has to go although it has not
  // expired.
  cache.put("/c", makeListing(many), t0 + 5 * second);
  EXPECT_EQ(cache.entries(), 100u);
  EXPECT_EQ(cache.get("/b", t0), nullptr);
}

TEST(NodeTableTest, RootPathsJoinWithoutDoubleSlashes) {
  EXPECT_EQ(childPath("/", "etc"), "/etc");
  EXPECT_EQ(childPath("/srv", "a"), "/srv/a");
}

}  // namespace
}  // namespace peekfs::mount
