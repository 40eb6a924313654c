// --ssh against a real sshd on localhost that this program starts for itself
// (its own port and keys): ssh options passed through, --upload over the
// same login, one shared connection for repeated commands.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "daemons.h"
#include "support/scratch_dir.h"

namespace peekfs::targets {
namespace {

using peekfs::testing::ScratchDir;

class SshTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    PEEKFS_REQUIRE(sshd());
    file_ = data_.writeFile("greeting", "hello over ssh\n");
  }

  // peekfs --ssh 127.0.0.1 with the daemon's options, `extra` and `args`.
  static Shell overSsh(std::vector<std::string> extra, std::vector<std::string> args) {
    std::vector<std::string> all = {"--ssh", "127.0.0.1"};
    for (const std::string& o : sshd().sshOptions()) all.push_back(o);
    all.insert(all.end(), extra.begin(), extra.end());
    all.insert(all.end(), args.begin(), args.end());
    return peekfs(all);
  }

  // Where the remote side of --upload puts the helper in these tests.
  static std::string uploadFolder() { return sshd().folder() + "/tmp"; }
  static std::string tmpdirOption() { return "--ssh-option=-oSetEnv=TMPDIR=" + uploadFolder(); }

  // Waits (up to a minute: the remote side cleans up after the session)
  // until the upload folder is empty; gives what is left.
  static std::string leftInUploadFolder() {
    std::string left;
    for (int i = 0; i < 300; ++i) {
      left = sh("ls -A " + quote(uploadFolder())).out;
      if (left.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return left;
  }

  ScratchDir data_;
  std::string file_;
};

TEST_F(SshTargets, SshOptionsReachSshAndTheHelperServes) {
  std::string helper = installedPeekfs().substr(0, installedPeekfs().rfind('/')) + "/peekfs-helper";
  Shell cat =
      overSsh({"--helper-path", helper, "--ssh-option=-oServerAliveInterval=30"}, {"cat", file_});
  EXPECT_EQ(cat.status, 0) << cat.out;
  EXPECT_EQ(cat.out, "hello over ssh\n");
  Shell ls = overSsh({"--helper-path", helper}, {"ls", data_.path()});
  EXPECT_EQ(ls.out, "greeting\n");
  // A word that ssh would take for the host is refused before anything runs.
  Shell bad = overSsh({"--ssh-option", "otherhost"}, {"ping"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("--ssh-option takes one ssh option"), std::string::npos) << bad.out;
}

TEST_F(SshTargets, UploadSendsTheHelperOverTheLoginAndRemovesIt) {
  Shell cat = overSsh({"--upload", tmpdirOption()}, {"cat", file_});
  EXPECT_EQ(cat.status, 0) << cat.out;
  EXPECT_EQ(cat.out, "hello over ssh\n");
  EXPECT_EQ(leftInUploadFolder(), "");

  // Interrupted mid-command (Ctrl-C): the remote copy goes all the same.
  std::string big = data_.writeFile("big", std::string(64 << 20, 'x'));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::vector<std::string> args = {installedPeekfs(), "--ssh", "127.0.0.1"};
  for (const std::string& o : sshd().sshOptions()) args.push_back(o);
  args.insert(args.end(), {"--upload", tmpdirOption(), "cat", big});
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char first;
  ASSERT_EQ(::read(out[0], &first, 1), 1);  // the helper serves
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(leftInUploadFolder(), "");
}

TEST_F(SshTargets, RepeatedCommandsShareOneLogin) {
  std::string helper = installedPeekfs().substr(0, installedPeekfs().rfind('/')) + "/peekfs-helper";
  ASSERT_EQ(overSsh({"--helper-path", helper}, {"ping"}).status, 0);
  int logins = sshd().logins();
  for (int i = 0; i < 3; ++i) {
    Shell ping = overSsh({"--helper-path", helper}, {"ping"});
    EXPECT_EQ(ping.status, 0) << ping.out;
  }
  EXPECT_EQ(sshd().logins(), logins);
  // Without sharing each command logs in anew.
  Shell alone = overSsh({"--helper-path", helper, "--ssh-option=-oControlPath=none"}, {"ping"});
  EXPECT_EQ(alone.status, 0) << alone.out;
  EXPECT_EQ(sshd().logins(), logins + 1);
}

TEST_F(SshTargets, AMissingHelperGetsAHintForSsh) {
  Shell ping = overSsh({}, {"ping"});
  EXPECT_EQ(ping.status, 1);
  EXPECT_NE(ping.out.find("peekfs: 127.0.0.1 has no peekfs-helper on its PATH: send it for this "
                          "session with --upload, or name it with --helper-path PATH\n"),
            std::string::npos)
      << ping.out;
  EXPECT_EQ(ping.out.find("--docker"), std::string::npos) << ping.out;
}

}  // namespace
}  // namespace peekfs::targets

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(&peekfs::targets::sshd());
  return RUN_ALL_TESTS();
}
