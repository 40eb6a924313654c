// The command line against a helper that lies: names built to reach the
// terminal, replies nobody asked for, more data than asked, endless trees, a
// helper that stops reading; and a transport that must not outlive peekfs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

using namespace std::string_literals;

std::string fake(const std::string& mode) {
  return std::string(kFakeHelper) + " " + mode;
}

void expectRun(const CliRun& run, int exitCode, std::string_view out, std::string_view err) {
  EXPECT_EQ(run.exitCode, exitCode);
  EXPECT_EQ(run.out, out);
  EXPECT_EQ(run.err, err);
}

// No byte that a terminal acts on: C0 but newline, DEL, C1 in UTF-8.
void expectNoControls(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<uint8_t>(text[i]);
    EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7f) << "byte " << int(b) << " at " << i;
    if (b == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<uint8_t>(text[i + 1]);
      EXPECT_FALSE(next >= 0x80 && next <= 0x9f) << "C1 at " << i;
    }
  }
}

TEST(HostileHelperTest, TerminalsGetEscapedNamesAndPipesTheBytes) {
  // ls sorts by bytes and skips (and reports) the name that holds a NUL.
  const std::string skipped =
      "peekfs: /d: skipped an entry with the impossible name 'nul'$'\\000''x'\n";
  const std::string shown =
      "$'\\033'']0;pwned'$'\\a'\n"
      "'a'$'\\r''fake'\n"
      "'c1'$'\\302\\233''2J'\n"
      "caf\xef\xbf\xbd [inexact name]\n"
      "'line'$'\\n''forged'\n";
  expectRun(runCli({"--via", fake("names"), "ls", "-1", "/d"}, Stdout::kTerminal), 1, shown,
            skipped);
  CliRun longForm = runCli({"--via", fake("names"), "ls", "-l", "/d"}, Stdout::kTerminal);
  EXPECT_EQ(longForm.exitCode, 1);
  expectNoControls(longForm.out);

  const std::vector<std::string> names = {"\x1b]0;pwned\x07", "a\rfake",
                                          "c1\xc2\x9b"
                                          "2J",
                                          "caf\xef\xbf\xbd", "line\nforged"};
  std::string lines, nulls;
  for (const std::string& n : names) {
    lines += n + "\n";
    nulls += n + '\0';
  }
  expectRun(runCli({"--via", fake("names"), "ls", "/d"}), 1, lines, skipped);
  expectRun(runCli({"--via", fake("names"), "ls", "-0", "/d"}), 1, nulls, skipped);

  CliRun stat = runCli({"--via", fake("names"), "stat", "/r"}, Stdout::kTerminal);
  EXPECT_NE(stat.out.find("  type   file\\033[2J\n"), std::string::npos) << stat.out;
  expectNoControls(stat.out);
  // Error lines are escaped wherever standard error goes.
  expectRun(runCli({"--via", fake("names"), "cat", "/r", "/a\nb"}), 1, "",
            "peekfs: /r: open: \\033]0;pwned\\a denied\\nforged (E\\033[2J)\n"
            "peekfs: '/a'$'\\n''b': open: \\033]0;pwned\\a denied\\nforged (E\\033[2J)\n");
}

TEST(HostileHelperTest, ProtocolViolationsEndTheCommand) {
  ScratchDir dir;
  std::string longPath = "/" + std::string(100000, 'p');
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--via", fake("unknown-id"), "stat", "/r"},
       "peekfs: helper: reply to request 1002, which was never sent or was already answered\n"},
      {{"--via", fake("overlong"), "cat", "/r"},
       "peekfs: helper: READ_DATA reply holds 1048583 bytes, more than the 1048576 asked for\n"},
      {{"--via", fake("overlong"), "get", "/r", dir.at("copy")},
       "peekfs: helper: READ_DATA reply holds 1048583 bytes, more than the 1048576 asked for\n"},
      // Requests larger than the pipe to a helper that reads no more: the send
      // gives up at the deadline. Nothing races the silence.
      {{"--timeout", "1", "--via", fake("stop-reading"), "stat", longPath, longPath, longPath},
       "peekfs: helper: the helper did not take a request in time\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    expectRun(runCli(c.args), 1, "", c.err);
  }
  EXPECT_TRUE(dir.names().empty());  // no copy, no temporary file
}

TEST(HostileHelperTest, TreeSkipsImpossibleNamesAndStopsAtItsDepthLimit) {
  CliRun run = runCli({"--via", fake("tree"), "tree", "/r"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.out.starts_with("/r\n└── sub\n    └── sub\n")) << run.out.substr(0, 100);
  EXPECT_TRUE(run.out.ends_with("\n\n256 directories, 0 files\n"));
  EXPECT_TRUE(
      run.err.starts_with("peekfs: /r: skipped an entry with the impossible name .\n"
                          "peekfs: /r: skipped an entry with the impossible name ..\n"
                          "peekfs: /r: skipped an entry with the impossible name a/b\n"
                          "peekfs: /r: skipped an entry with the impossible name ''\n"
                          "peekfs: /r: skipped an entry with the impossible name "
                          "'x'$'\\000''y'\n"))
      << run.err.substr(0, 400);
  EXPECT_TRUE(run.err.ends_with("peekfs: /r: deeper than 256 levels; the rest is not shown\n"));
}

// Names that would climb out of the destination are never used.
TEST(HostileHelperTest, RecursiveGetStaysInsideItsDestination) {
  ScratchDir dir;
  CliRun run = runCli({"--via", fake("tree"), "get", "-r", "-q", "/r", dir.at("out")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.err.ends_with("peekfs: /r: deeper than 256 levels; the rest is not copied\n"))
      << run.err.substr(run.err.size() > 300 ? run.err.size() - 300 : 0);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out"});
  EXPECT_EQ(dir.names("out"), std::vector<std::string>{"sub"});
}

// The via command writes its process group to a file, then stays around in
// some way; when peekfs has returned, nothing of that group may still run.
TEST(TransportTest, NothingOfTheTransportOutlivesTheCommand) {
  ScratchDir dir;
  std::string groupFile = dir.at("group");
  std::string record = "echo $$ > " + groupFile + "; ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {"time-out",
       {"--timeout", "0.5", "--via", record + "sleep 600; true", "ping"},
       1,
       "peekfs: helper: no reply from the helper in time\n"},
      {"protocol error",
       {"--via", record + "sleep 600 & exec " + fake("unknown-id"), "stat", "/r"},
       1,
       "peekfs: helper: reply to request 1002, which was never sent or was already answered\n"},
      {"normal end", {"--via", record + "sleep 600 & exec " + kHelper, "stat", "/"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun run = runCli(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err, c.err);
    pid_t group = std::atoi(readLocalFile(groupFile).c_str());
    ASSERT_GT(group, 1);
    EXPECT_EQ(survivorsOfGroup(group), std::vector<pid_t>{});
    ::unlink(groupFile.c_str());
  }
}

TEST(TransportTest, ASignalEndsTheTransportToo) {
  ScratchDir dir;
  std::string groupFile = dir.at("group");
  // The group is written only once HELLO arrived, so peekfs is set up by then.
  std::string via = "head -c 13 >/dev/null; echo $$ > " + groupFile + ".new; mv " + groupFile +
                    ".new " + groupFile + "; exec sleep 600";
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(kCli, kCli, "--timeout", "120", "--via", via.c_str(), "ping",
            static_cast<char*>(nullptr));
    ::_exit(121);
  }
  std::string group;
  for (int i = 0; i < 6000 && group.empty(); ++i) {  // up to a minute on a loaded machine
    group = readLocalFile(groupFile);
    if (group.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(group.empty());
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(survivorsOfGroup(std::atoi(group.c_str())), std::vector<pid_t>{});
}

}  // namespace
}  // namespace peekfs::e2e
