// head, tail, cat ranges and batch through the real helper: the same output
// as coreutils on the same files, only the bytes shown asked for, tail -f
// following a file that grows, shrinks and is replaced, and many commands
// over one session.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

// The bytes that the READ requests of a session asked for, from a copy of
// everything the client sent to the helper.
uint64_t bytesAsked(const std::string& requests) {
  // Matches the "length" member as it stands in the JSON of the requests, with the digits as group
  // 1. Each request counts in full, so bytes asked for twice are added twice.
  static const std::regex length(R"("length":(\d+))");
  uint64_t total = 0;
  for (auto it = std::sregex_iterator(requests.begin(), requests.end(), length);
       it != std::sregex_iterator(); ++it) {
    total += std::stoull((*it)[1]);
  }
  return total;
}

class CliReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string lines;
    // This makes about 2.3 MB, far more than the 64 KiB that AsksOnlyForWhatItShows allows for
    // finding lines, so reading the whole file would be noticed there.
    for (int i = 1; i <= 200000; ++i) lines += "line " + std::to_string(i) + "\n";
    dir_.writeFile("lines", lines);
    dir_.writeFile("short", "a\nb\nc");  // no newline at the end
    dir_.writeFile("empty", "");
    // The first line alone is longer than 64 KiB, so the start of the last few lines lies further
    // back than one such block.
    dir_.writeFile("long", std::string(300000, 'x') + "\nend\n");
  }

  ScratchDir dir_;
};

TEST_F(CliReadTest, HeadAndTailMatchCoreutils) {
  const std::vector<std::string> cases[] = {
      {"head"},
      {"head", "-n", "3"},
      {"head", "-n", "0"},
      {"head", "-n", "-2"},
      {"head", "-n", "-199998"},
      {"head", "-c", "5"},
      {"head", "-c", "-5"},
      {"head", "-c", "1K"},
      {"head", "-v"},
      {"tail"},
      {"tail", "-n", "3"},
      {"tail", "-n", "0"},
      {"tail", "-n", "+2"},
      {"tail", "-n", "+199999"},
      {"tail", "-c", "7"},
      {"tail", "-c", "+3"},
      {"tail", "-c", "2KiB"},
      {"tail", "-q"},
  };
  for (const auto& words : cases) {
    // The last entry is two paths joined by a blank, which makes both programs print a header for
    // each file. The loop below splits it at the blank, so the scratch path itself must not
    // contain one.
    for (const std::string& files : {dir_.at("lines"), dir_.at("short"), dir_.at("empty"),
                                     dir_.at("long"), dir_.at("short") + " " + dir_.at("lines")}) {
      SCOPED_TRACE(quotedWords(words) + " " + files);
      std::vector<std::string> args = words;
      size_t start = 0;
      for (size_t space; (space = files.find(' ', start)) != std::string::npos; start = space + 1) {
        args.push_back(files.substr(start, space - start));
      }
      args.push_back(files.substr(start));
      CliRun run = runCli(args);
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.err, "");
      // quotedWords puts a blank before each word, and substr(1) drops the first one. The files
      // are left unquoted so that the shell splits the pair into two operands.
      EXPECT_EQ(run.out, shell(quotedWords(words).substr(1) + " " + files));
    }
  }
}

TEST_F(CliReadTest, AsksOnlyForWhatItShows) {
  std::string log = dir_.at("requests");
  // tee copies the requests to the log on their way to the helper. It empties the log at each
  // start, so every case counts only its own requests.
  std::string via = "tee '" + log + "' | " + std::string(kHelper);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    uint64_t mostAsked;
  };
  std::string lines = dir_.at("lines");
  const Case cases[] = {
      {{"tail", "-c", "10", lines}, "ne 200000\n", 10},
      // The last 64 KiB to find the lines, then the lines themselves.
      {{"tail", "-n", "2", lines}, "line 199999\nline 200000\n", 64 * 1024 + 24},
      {{"head", "-n", "2", lines}, "line 1\nline 2\n", 64 * 1024},
      {{"head", "-c", "5", lines}, "line ", 5},
      {{"cat", "--offset", "7", "--length", "7", lines}, "line 2\n", 7},
      {{"cat", "--offset=1K", "--length", "0", lines}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quotedWords(c.args));
    std::vector<std::string> args{"--via", via};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, c.out);
    uint64_t asked = bytesAsked(readLocalFile(log));
    EXPECT_LE(asked, c.mostAsked);
    // The lower limit guards the count itself: if the requests were not logged or the pattern no
    // longer matched, a total of 0 would pass the upper limit.
    EXPECT_GE(asked, c.out.size());
  }
  // A range past the end gives what there is; a missing file is reported.
  CliRun past = runCli({"cat", "--offset", "1G", dir_.at("short"), dir_.at("missing")});
  // The failure comes from the missing file alone; an offset of 1G in a file of 5 bytes just gives
  // no output.
  EXPECT_EQ(past.exitCode, 1);
  EXPECT_EQ(past.out, "");
  EXPECT_NE(past.err.find("(ENOENT)"), std::string::npos) << past.err;
}

// peekfs tail -f in the background, its output read as it comes.
class Follow {
 public:
  explicit Follow(const std::vector<std::string>& args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The pointers in cargv refer to these strings, so argv must stay unchanged until execv,
      // which also needs the null pointer at the end.
      std::vector<std::string> argv{kCli};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(kCli, cargv.data());
      ::_exit(121);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  // A following tail does not end by itself, so it is told to stop and then waited for, which
  // leaves no zombie behind.
  ~Follow() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    ::close(err_);
  }

  // Reads until both outputs hold what is wanted, or a minute passed.
  bool waitFor(const std::string& out, const std::string& err) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      // Output is kept across calls and searched from the start, so text that came earlier counts
      // at once, and an empty string is found immediately. Callers therefore ask for the old and
      // the new text together, such as "two\nthree\n", which also proves that nothing was printed
      // between them.
      if (stdout_.find(out) != std::string::npos && stderr_.find(err) != std::string::npos) {
        return true;
      }
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      // The wait is cut into steps of 100 ms so that the deadline is checked even when no output
      // comes.
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // A hang-up is read as well, because output can still be in the pipe after its writer has
        // gone.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
      }
    }
    return false;
  }

  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string stdout_, stderr_;
};

TEST_F(CliReadTest, TailFollowsGrowthTruncationAndReplacement) {
  std::string log = dir_.writeFile("log", "one\ntwo\n");
  Follow f({"tail", "-f", "-n", "1", "-s", "0.05", log});
  ASSERT_TRUE(f.waitFor("two\n", "")) << f.out() << f.err();
  shell("printf 'three\\n' >> '" + log + "'");
  ASSERT_TRUE(f.waitFor("two\nthree\n", "")) << f.out() << f.err();
  // Redirecting with '>' keeps the same file but cuts it from 14 bytes to 4, so the size falls
  // below what was already shown.
  shell("printf 'new\\n' > '" + log + "'");
  ASSERT_TRUE(f.waitFor("three\nnew\n", log + ": file truncated\n")) << f.out() << f.err();
  // The new file is longer than the 4 bytes already read, so its size alone looks like growth.
  // Only noticing that it is another file gives its text from the beginning.
  std::string other = dir_.writeFile("other", "replaced and longer\n");
  ASSERT_EQ(::rename(other.c_str(), log.c_str()), 0);
  ASSERT_TRUE(
      f.waitFor("new\nreplaced and longer\n", log + " has been replaced; following new file\n"))
      << f.out() << f.err();
  ASSERT_EQ(::unlink(log.c_str()), 0);
  // Just the start of the message is compared; the cause after the colon is left open.
  ASSERT_TRUE(f.waitFor("", log + " has become inaccessible: ")) << f.err();
  dir_.writeFile("log", "back\n");
  ASSERT_TRUE(f.waitFor("longer\nback\n", log + " has appeared; following new file\n"))
      << f.out() << f.err();
}

TEST_F(CliReadTest, BatchRunsCommandsOverOneSession) {
  std::string starts = dir_.at("starts");
  // Each start of the helper adds a line to the file, which makes the number of sessions
  // countable. exec then puts the helper in the shell's place.
  std::string via = "echo started >> '" + starts + "'; exec " + std::string(kHelper);
  std::string script = dir_.writeFile("script",
                                      "# the first lines\n"
                                      "head -n 1 " +
                                          dir_.at("lines") +
                                          "\n"
                                          "\n"
                                          "-cat " +
                                          dir_.at("missing") +
                                          "\n"
                                          "cat '" +
                                          dir_.at("short") +
                                          "'  # a comment\n"
                                          "stat " +
                                          dir_.at("missing") +
                                          "\n"
                                          "tail -n 1 " +
                                          dir_.at("lines") + "\n");
  CliRun run = runCli({"--via", via, "batch", script});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "line 1\na\nb\nc");
  std::string missing = dir_.at("missing");
  EXPECT_EQ(run.err, "peekfs: batch: line 2: exit status 0: head -n 1 " + dir_.at("lines") + "\n" +
                         "peekfs: " + missing + ": open " + missing +
                         ": no such file or directory (ENOENT)\n" +
                         "peekfs: batch: line 4: exit status 1: -cat " + missing + "\n" +
                         "peekfs: batch: line 5: exit status 0: cat '" + dir_.at("short") +
                         "'  # a comment\n" + "peekfs: " + missing + ": lstat " + missing +
                         ": no such file or directory (ENOENT)\n" +
                         "peekfs: batch: line 6: exit status 1: stat " + missing + "\n");
  // One line for four commands run: they all shared a single helper.
  EXPECT_EQ(readLocalFile(starts), "started\n");

  // With -k the failed stat no longer ends the batch, so tail runs and its line follows the
  // unfinished "c" directly. The exit status still reports the failure.
  CliRun all = runCli({"batch", "-k", script});
  EXPECT_EQ(all.exitCode, 1);
  EXPECT_EQ(all.out, "line 1\na\nb\ncline 200000\n");

  // A mistake anywhere runs nothing.
  std::string bad = dir_.writeFile("bad", "ls /\nls -Q /\n");
  CliRun refused = runCli({"--via", via, "batch", bad});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "peekfs: batch: line 2: ls: unknown option '-Q'\n"
            "Try 'peekfs batch --help' for more information.\n");
  EXPECT_EQ(readLocalFile(starts), "started\n");  // no helper was started for it
}

}  // namespace
}  // namespace peekfs::e2e
