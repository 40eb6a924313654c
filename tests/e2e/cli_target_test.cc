// --docker, --kubectl, --ssh, --helper-path and --upload, through stand-in
// docker, kubectl and ssh programs that record their arguments and run the
// real helper.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

// Runs peekfs with its transport options while PATH leads to shell scripts named docker, kubectl
// and ssh. Each script first appends its name and arguments to one shared log, so a test can
// compare the command peekfs built as well as the result that came back through it. SetUp writes
// the scripts before each test; a test can write one again through tool() to make a transport
// fail, and empties the log when it wants to see a single run. The table of option conflicts at
// the end needs none of this and calls runCli directly.
class CliTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tools_.makeDir("bin");
    root_ = tools_.makeDir("root");  // the container's file system
    log_ = tools_.at("log");
    // docker cp - CTR:DIR unpacks its input into root/DIR; docker exec -i
    // CTR PROGRAM ARGS runs root/PROGRAM for an absolute PROGRAM, the real
    // helper for a bare name.
    tool("docker",
         "case \"$1\" in\n"
         "  cp) tar -x -C \"" +
             root_ +
             "${3#*:}\"; exit $? ;;\n"
             "  exec) shift 3; case \"$1\" in /*) p=$1; shift; exec \"" +
             root_ +
             "$p\" \"$@\" ;; esac ;;\n"
             "esac\n"
             "exec " +
             std::string(kHelper) + "\n");
    tool("kubectl", "exec " + std::string(kHelper) + "\n");
    // ssh hands its last word to the remote shell.
    tool("ssh", "for last; do :; done; exec /bin/sh -c \"$last\"\n");
    file_ = data_.writeFile("f", "hello\n");
  }

  // The log line is written before the body runs, because the body may exec or exit and not come
  // back. "$*" joins the arguments with single spaces, so the log cannot show where an argument
  // with a space begins or ends.
  void tool(const std::string& name, const std::string& body) {
    tools_.writeFile("bin/" + name,
                     "#!/bin/sh\necho \"" + name + " $*\" >> '" + log_ + "'\n" + body, 0755);
  }

  CliRun run(std::vector<std::string> args) {
    return runCli(args, Stdout::kFile,
                  {"PATH=" + bin_ + ":/usr/bin:/bin", "XDG_RUNTIME_DIR=" + tools_.path()});
  }

  std::string log() const { return readLocalFile(log_); }

  ScratchDir tools_, data_;
  std::string bin_, root_, log_, file_;
};

TEST_F(CliTargetTest, PresetsBuildTheTransportCommand) {
  std::string spaced = tools_.makeDir("opt dir") + "/peekfs helper";
  ASSERT_EQ(::symlink(kHelper, spaced.c_str()), 0);
  ASSERT_EQ(::symlink(kHelper, (tools_.makeDir("root/opt") + "/h").c_str()), 0);
  struct Case {
    std::vector<std::string> options;
    std::string logged;
  };
  const Case cases[] = {
      {{"--docker", "web"}, "docker exec -i web peekfs-helper\n"},
      {{"--docker=web", "--helper-path", "/opt/h"}, "docker exec -i web /opt/h\n"},
      {{"--kubectl", "api-0"}, "kubectl exec -i api-0 -- peekfs-helper\n"},
      {{"--kubectl", "api-0", "--namespace", "prod", "--kube-container", "app"},
       "kubectl exec -i api-0 -n prod -c app -- peekfs-helper\n"},
      {{"--ssh", "db1", "--helper-path", spaced},
       "ssh -T -oControlMaster=auto -oControlPath=" + tools_.path() +
           "/peekfs-ssh/%C -oControlPersist=60 -- db1 '" + spaced + "'\n"},
      // The user's ssh options come first: ssh keeps the first value it gets.
      {{"--ssh", "db1", "--ssh-option=-p2222", "--ssh-option", "-oControlPath=none",
        "--helper-path=" + std::string(kHelper)},
       "ssh -T -p2222 -oControlPath=none -oControlMaster=auto -oControlPath=" + tools_.path() +
           "/peekfs-ssh/%C -oControlPersist=60 -- db1 " + std::string(kHelper) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    ::truncate(log_.c_str(), 0);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"cat", file_});
    CliRun r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
    // The log was emptied before the run and each transport call adds a line, so equality also
    // proves that the transport was started just once.
    EXPECT_EQ(log(), c.logged);
  }
}

TEST_F(CliTargetTest, UploadCopiesTheHelperAndTheEntryProgramInAndLeavesNothing) {
  tools_.makeDir("root/tmp");
  CliRun r = run({"--docker", "web", "--upload", "cat", file_});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  // One fresh folder in the first place tried; the entry program removed it.
  std::string logged = log();
  // The test does not fix the rest of the folder's name, so only the text around it is compared.
  size_t folder = logged.find("docker exec -i web /tmp/peekfs-");
  EXPECT_TRUE(logged.starts_with("docker cp - web:/tmp\n")) << logged;
  ASSERT_NE(folder, std::string::npos) << logged;
  EXPECT_TRUE(logged.ends_with("/peekfs-enter unlink\n")) << logged;
  EXPECT_EQ(tools_.names("root/tmp"), std::vector<std::string>{});

  // No place takes it: each one tried is named, and nothing starts.
  ::truncate(log_.c_str(), 0);
  // Here $3 is "web:/tmp", and ${3#*:} cuts it to "/tmp". Each refusal thus names its own place,
  // and the error text must pair all four places with their reasons in the order tried.
  tool("docker", "echo \"no room in ${3#*:}\" >&2; exit 1\n");
  CliRun failed = run({"--docker", "web", "--upload", "ping"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err,
            "peekfs: cannot copy the helper into the container web: none of its folders took it "
            "(/tmp: no room in /tmp; /var/tmp: no room in /var/tmp; /run: no room in /run; /: no "
            "room in /)\n");
  EXPECT_EQ(log().find("exec"), std::string::npos) << log();
}

TEST_F(CliTargetTest, AHelperThatCannotStartSaysWhatToTryForItsTransport) {
  CliRun r = run({"--docker", "web", "--helper-path", "/missing", "ping"});
  EXPECT_EQ(r.exitCode, 1);
  // The transport's own complaint comes first, as it is.
  EXPECT_TRUE(r.err.ends_with(
      "peekfs: cannot start the helper 'docker exec -i web /missing' (exit status 127)\n"
      "peekfs: the container web has no peekfs-helper at /missing: copy it in for this session "
      "with --upload, read the container from beside it with --sidecar, or name the helper with "
      "--helper-path PATH\n"))
      << r.err;
  // What a transport writes instead of frames is its reason, shown as text.
  tool("docker", "echo 'exec: \"peekfs-helper\": executable file not found in $PATH'; exit 126\n");
  // This reason arrived on standard output, where frames belong, so it comes back with "docker:"
  // before it and the whole error text can be compared.
  CliRun text = run({"--docker", "web", "ping"});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(text.err,
            "peekfs: docker: exec: \"peekfs-helper\": executable file not found in $PATH\n"
            "peekfs: cannot start the helper 'docker exec -i web peekfs-helper' (exit status 126)\n"
            "peekfs: the container web has no peekfs-helper on its PATH: copy it in for this "
            "session with --upload, read the container from beside it with --sidecar, or name the "
            "helper with --helper-path PATH\n");
  tool("ssh", "exit 127\n");
  // The advice follows the transport: for ssh it leaves out --sidecar, which the docker text
  // offers.
  CliRun ssh = run({"--ssh", "db1", "ping"});
  EXPECT_TRUE(
      ssh.err.ends_with("peekfs: db1 has no peekfs-helper on its PATH: send it for this "
                        "session with --upload, or name it with --helper-path PATH\n"))
      << ssh.err;
}

// Exit code 2 marks a usage error, against 1 for a transport that failed. The cases mix two
// transports, give an option without the transport it belongs to, or combine options that exclude
// each other. "otherhost" lacks the dash of an option, so ssh would take it as the destination; a
// container called "-it" would be read by docker as options.
TEST(CliTargetUsageTest, TransportOptionsThatDoNotGoTogether) {
  const std::vector<std::string> cases[] = {
      {"--docker", "a", "--ssh", "b", "ping"},
      {"--via", "x", "--docker", "a", "ping"},
      {"--via", "x", "--helper-path", "/h", "ping"},
      {"--upload", "ping"},
      {"--kubectl", "p", "--upload", "ping"},
      {"--docker", "a", "--upload", "--helper-path", "/h", "ping"},
      {"--sidecar", "ping"},
      {"--ssh", "h", "--sidecar", "ping"},
      {"--docker", "a", "--sidecar", "--upload", "ping"},
      {"--docker", "a", "--sidecar-image", "i", "ping"},
      {"--kubectl", "p", "--sidecar", "ping"},
      {"--docker", "a", "--ssh-option=-p22", "ping"},
      {"--ssh", "h", "--ssh-option", "otherhost", "ping"},
      {"--namespace", "n", "ping"},
      {"--docker", "-it", "ping"},
      {"--docker", "", "ping"},
  };
  for (const auto& args : cases) {
    CliRun r = runCli(args);
    EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(r.err.starts_with("peekfs: ")) << r.err;
  }
}

}  // namespace
}  // namespace peekfs::e2e
