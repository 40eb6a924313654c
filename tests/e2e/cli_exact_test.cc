// What the helper reports exactly, end to end through the command line: the
// longest link target a link can hold, and names made of every byte a name
// may hold.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

std::string localLinkTarget(const std::string& path) {
  std::string buf(8192, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return buf;
}

// 4,095 bytes, the most a link's target holds, with bytes that are not UTF-8.
TEST(CliExactTest, ALinkToTheLongestTargetIsReadBackExactly) {
  std::string target(4095, 'a');
  for (size_t i = 0; i < target.size(); i += 64) target[i] = '/';
  target[1] = '\xff';
  target[2] = '\x01';
  ScratchDir remote, local;
  remote.makeDir("d");
  std::string link = remote.makeSymlink("d/long", target);
  ASSERT_EQ(localLinkTarget(link), target);

  CliRun stat = runCli({"stat", link});
  EXPECT_EQ(stat.exitCode, 0) << stat.err;
  EXPECT_NE(stat.out.find("\n  target " + target + "\n"), std::string::npos);
  CliRun ls = runCli({"ls", "-l", link});
  EXPECT_EQ(ls.exitCode, 0) << ls.err;
  EXPECT_TRUE(ls.out.ends_with(" " + link + " -> " + target + "\n")) << ls.out.size();
  CliRun find = runCli({"find", link, "-printf", "%l"});
  EXPECT_EQ(find.exitCode, 0) << find.err;
  EXPECT_EQ(find.out, target);
  CliRun get = runCli({"get", "-r", "-q", remote.at("d"), local.at("copy")});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(localLinkTarget(local.at("copy/long")), target);
}

// Every byte but NUL and '/', in names of at most 255 bytes: made on the
// served side, listed, read back by name and copied under the same names.
TEST(CliExactTest, NamesOfEveryByteAreListedAndReadBackByName) {
  std::vector<std::string> names(2);
  for (int b = 1; b <= 0xff; ++b) {
    if (b == '/') continue;
    names[b < 0x80 ? 0 : 1].push_back(static_cast<char>(b));
  }
  for (int b = 0x80; b <= 0xff; ++b) names.push_back(std::string(1, static_cast<char>(b)) + "x");
  names.push_back("\n");
  names.push_back("-dash");
  ScratchDir remote, local;
  remote.makeDir("d");
  for (const std::string& name : names) remote.writeFile("d/" + name, "content of " + name);
  std::string dir = remote.at("d");

  CliRun ls = runCli({"ls", "-a", "-0", dir});
  EXPECT_EQ(ls.exitCode, 0) << ls.err;
  std::vector<std::string> listed = records(ls.out, '\0');
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  CliRun find = runCli({"find", dir, "-mindepth", "1", "-print0"});
  EXPECT_EQ(find.exitCode, 0) << find.err;
  std::vector<std::string> found = records(find.out, '\0');
  std::vector<std::string> wantPaths;
  for (const std::string& name : want) wantPaths.push_back(dir + "/" + name);
  EXPECT_EQ(found, wantPaths);

  for (const std::string& name : names) {
    CliRun cat = runCli({"cat", dir + "/" + name});
    EXPECT_EQ(cat.exitCode, 0) << cat.err;
    EXPECT_EQ(cat.out, "content of " + name);
  }
  CliRun get = runCli({"get", "-r", "-q", dir, local.at("copy")});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  std::set<std::string> copied;
  for (const auto& e : std::filesystem::directory_iterator(local.at("copy"))) {
    copied.insert(e.path().filename().string());
  }
  EXPECT_EQ(copied, std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(readLocalFile(local.at("copy/" + names[1])), "content of " + names[1]);
}

}  // namespace
}  // namespace peekfs::e2e
