// ls --color and the total line of ls -l through the real helper, with
// ls(1) run locally on the same tree.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

class CliLsTest : public ::testing::Test {
 protected:
  // One entry of every kind ls colours differently.
  void SetUp() override {
    dir_.makeDir("dir");
    dir_.makeDir("sticky-open", 01777);
    dir_.makeDir("sticky", 01755);
    dir_.makeDir("open", 0757);
    dir_.writeFile("plain", "p");
    dir_.writeFile("archive.tar", std::string(2000, 'a'));
    dir_.writeFile("run", "x", 0755);
    dir_.writeFile("setuid", "", 04755);
    dir_.writeFile("setgid", "", 02644);
    dir_.makeSymlink("link", "plain");
    dir_.makeFifo("fifo");
    dir_.makeSocket("socket");
  }

  ScratchDir dir_;
};

TEST_F(CliLsTest, ColoursMatchLs) {
  const std::string colorSettings[] = {"", "di=01;35:ex=4:*.tar=01;31:fi=00:ln=target:rs=0"};
  for (const std::string& colors : colorSettings) {
    SCOPED_TRACE(colors);
    std::vector<std::string> env;
    if (!colors.empty()) env.push_back("LS_COLORS=" + colors);
    CliRun run = runCli({"ls", "--color=always", dir_.path()}, Stdout::kFile, env);
    EXPECT_EQ(run.exitCode, 0);
    std::string localEnv = colors.empty() ? "env -u LS_COLORS" : "env LS_COLORS='" + colors + "'";
    EXPECT_EQ(run.out, shell(localEnv + " LC_ALL=C ls --color=always '" + dir_.path() + "'"));
  }
  // Only the names are coloured in the long form; auto colours a terminal only.
  CliRun longForm = runCli({"ls", "-l", "--color", dir_.path()});
  EXPECT_NE(longForm.out.find(" \033[0m\033[01;34mdir\033[0m\n"), std::string::npos)
      << longForm.out;
  EXPECT_EQ(runCli({"ls", "--color=auto", dir_.path()}).out.find('\033'), std::string::npos);
  EXPECT_EQ(runCli({"ls", "--color=never", dir_.path()}).out.find('\033'), std::string::npos);
  CliRun terminal = runCli({"ls", "--color=auto", dir_.path()}, Stdout::kTerminal);
  EXPECT_NE(terminal.out.find("\033[01;34mdir\033[0m"), std::string::npos) << terminal.out;
  CliRun wrong = runCli({"ls", "--color=sometimes", "/"});
  EXPECT_EQ(wrong.exitCode, 2);
}

TEST_F(CliLsTest, LongFormStartsWithTheTotal) {
  // Apparent sizes in KiB, rounded up per entry: the helper reports no blocks.
  std::string sub = dir_.makeDir("sub");
  dir_.writeFile("sub/a", std::string(1, 'a'));
  dir_.writeFile("sub/b", std::string(3000, 'b'));
  dir_.writeFile("sub/.hidden", std::string(5000, 'h'));
  CliRun run = runCli({"ls", "-l", sub});
  EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), "total 4\n");
  CliRun all = runCli({"ls", "-la", sub});
  EXPECT_EQ(all.out.substr(0, all.out.find('\n') + 1), "total 9\n");
  CliRun human = runCli({"ls", "-lah", sub});
  EXPECT_EQ(human.out.substr(0, human.out.find('\n') + 1), "total 9.0K\n");
  // Files given as operands get no total, as in ls.
  CliRun file = runCli({"ls", "-l", dir_.at("sub/a")});
  EXPECT_EQ(file.out.find("total"), std::string::npos);
}

}  // namespace
}  // namespace peekfs::e2e
