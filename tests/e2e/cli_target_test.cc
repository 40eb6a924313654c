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

class CliTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tools_.makeDir("bin");
    root_ = tools_.makeDir("root");  // the container's file system
    log_ = tools_.at("log");
    // docker cp SRC CTR:DST copies into root; docker exec -i CTR HELPER runs
    // root/HELPER for an absolute HELPER, the real helper for a bare name.
    tool("docker",
         "case \"$1\" in\n"
         "  cp) mkdir -p \"$(dirname \"" +
             root_ +
             "${3#*:}\")\" &&"
             " cp \"$2\" \"" +
             root_ +
             "${3#*:}\"; exit $? ;;\n"
             "  exec) shift 3; case \"$1\" in /*) exec \"" +
             root_ +
             "$1\" ;; esac ;;\n"
             "esac\n"
             "exec " +
             std::string(kHelper) + "\n");
    tool("kubectl", "exec " + std::string(kHelper) + "\n");
    // ssh hands its last word to the remote shell.
    tool("ssh", "for last; do :; done; exec /bin/sh -c \"$last\"\n");
    file_ = data_.writeFile("f", "hello\n");
  }

  void tool(const std::string& name, const std::string& body) {
    tools_.writeFile("bin/" + name,
                     "#!/bin/sh\necho \"" + name + " $*\" >> '" + log_ + "'\n" + body, 0755);
  }

  CliRun run(std::vector<std::string> args) {
    return runCli(args, Stdout::kFile, {"PATH=" + bin_ + ":/usr/bin:/bin"});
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
      {{"--ssh", "db1", "--helper-path", spaced}, "ssh -T -- db1 '" + spaced + "'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    ::truncate(log_.c_str(), 0);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"cat", file_});
    CliRun r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(log(), c.logged);
  }
}

TEST_F(CliTargetTest, UploadCopiesTheHelperInFirst) {
  CliRun r = run({"--docker", "web", "--upload", "cat", file_});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  // The helper beside peekfs is the one copied.
  std::string helper = std::string(kCli).substr(0, std::string(kCli).rfind('/')) + "/peekfs-helper";
  EXPECT_EQ(log(), "docker cp " + helper +
                       " web:/tmp/peekfs-helper\n"
                       "docker exec -i web /tmp/peekfs-helper\n");
  EXPECT_EQ(readLocalFile(root_ + "/tmp/peekfs-helper"), readLocalFile(helper));
}

TEST_F(CliTargetTest, AHelperThatCannotStartSaysHowToPointAtOne) {
  CliRun r = run({"--docker", "web", "--helper-path", "/missing", "ping"});
  EXPECT_EQ(r.exitCode, 1);
  // The transport's own complaint comes first, as it is.
  EXPECT_TRUE(r.err.ends_with(
      "peekfs: cannot start the helper 'docker exec -i web /missing' (exit status 127)\n"
      "peekfs: say where the helper is with --helper-path PATH, copy it into a container "
      "with --docker CONTAINER --upload, or reach it with --via COMMAND\n"))
      << r.err;
  // A failed copy starts nothing.
  ::truncate(log_.c_str(), 0);
  tool("docker", "exit 1\n");
  CliRun failed = run({"--docker", "web", "--upload", "ping"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(failed.err.starts_with("peekfs: cannot copy the helper into the container: "))
      << failed.err;
  EXPECT_EQ(log().find("exec"), std::string::npos) << log();
}

TEST(CliTargetUsageTest, TransportOptionsThatDoNotGoTogether) {
  const std::vector<std::string> cases[] = {
      {"--docker", "a", "--ssh", "b", "ping"},
      {"--via", "x", "--docker", "a", "ping"},
      {"--via", "x", "--helper-path", "/h", "ping"},
      {"--upload", "ping"},
      {"--ssh", "h", "--upload", "ping"},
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
