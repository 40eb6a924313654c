// --docker against a real dockerd that this program starts for itself:
// a busybox container read with --upload, a distroless read-only container
// read with --sidecar, and what each leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "daemons.h"
#include "support/scratch_dir.h"
#include "support/stoppable_mount.h"

namespace peekfs::targets {
namespace {

using peekfs::testing::ScratchDir;

constexpr const char* kBusybox = "peekfs-test-busybox";
constexpr const char* kDistroless = "peekfs-test-distroless";
constexpr const char* kMotd = "read through peekfs\n";

class DockerTargets : public ::testing::Test {
 protected:
  // The images, made once from a root tree with `docker import`: busybox
  // with a shell and /tmp, and a distroless one holding one static program.
  static void SetUpTestSuite() {
    if (!docker().whyNot().empty()) return;
    tree_ = new ScratchDir;
    std::string bb = tree_->makeDir("busybox");
    std::string dl = tree_->makeDir("distroless");
    Shell made =
        sh("set -e; cd " + quote(bb) +
           "; mkdir -p bin etc tmp var/tmp data/sub/deep; chmod 1777 tmp var/tmp"
           "; cp /bin/busybox bin/; for a in sh cat ls sleep rm dd mkdir; do ln -s busybox bin/$a; "
           "done; printf '" +
           std::string(kMotd) +
           "' > etc/motd; echo alpha > data/a.txt; echo beta > data/sub/b.txt"
           "; head -c 300000 /dev/urandom > data/sub/deep/c.log; ln -s /etc/motd data/link"
           "; tar -c . | docker import - " +
           kBusybox + " >/dev/null; cd " + quote(dl) +
           "; mkdir -p etc vol; cp /bin/busybox busybox; printf '" + kMotd +
           "' > etc/motd; ln -s /etc/motd abs-link"
           "; tar -c . | docker import --change 'ENTRYPOINT [\"/busybox\", \"sleep\", "
           "\"1000000\"]' - " +
           kDistroless + " >/dev/null");
    ASSERT_EQ(made.status, 0) << made.out;
  }

  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  void SetUp() override { PEEKFS_REQUIRE(docker()); }

  // Starts a container that is removed at the end of the test.
  void run(const std::string& name, const std::string& options, const std::string& image,
           const std::string& command = "") {
    Shell started = sh("docker run -d --network none --name " + name + " " + options + " " + image +
                       " " + command);
    ASSERT_EQ(started.status, 0) << started.out;
    containers_.push_back(name);
  }

  void TearDown() override {
    for (const std::string& c : containers_) (void)sh("docker rm -f " + c);
  }

  // Containers whose label says they are a sidecar of `name`.
  static std::string sidecarsOf(const std::string& name) {
    return sh("docker ps -aq --filter label=peekfs.sidecar-of=" + name).out;
  }

  static ScratchDir* tree_;
  std::vector<std::string> containers_;
};

ScratchDir* DockerTargets::tree_ = nullptr;

// Whether a `docker exec` of `container` still runs; waits up to a minute
// for one to end (a signal sent is not yet a process gone).
bool execRunning(const std::string& container) {
  for (const auto& [pid, args] : peekfs::testing::commandLines()) {
    if (args.find(std::string("exec\0-i\0", 9) + container + '\0') != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool gone(const std::string& container) {
  for (int i = 0; i < 600 && execRunning(container); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !execRunning(container);
}

TEST_F(DockerTargets, BusyboxWithUploadReadsAndLeavesNothing) {
  run("pk-bb", "", kBusybox, "sleep 1000000");
  Shell cat = peekfs({"--docker", "pk-bb", "--upload", "cat", "/etc/motd"});
  EXPECT_EQ(cat.status, 0) << cat.out;
  EXPECT_EQ(cat.out, kMotd);

  Shell ls = peekfs({"--docker", "pk-bb", "--upload", "ls", "-l", "/data"});
  EXPECT_EQ(ls.status, 0) << ls.out;
  // The helper reports owners, link counts and link targets: ls -l shows them.
  EXPECT_NE(ls.out.find("-rw-r--r-- 1 0 0    6 "), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(" link -> /etc/motd\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("drwxr-xr-x"), std::string::npos) << ls.out;

  ScratchDir local;
  Shell get = peekfs({"--docker", "pk-bb", "--upload", "get", "-r", "-q", "/data", local.path()});
  EXPECT_EQ(get.status, 0) << get.out;
  std::string source = tree_->at("busybox/data");
  Shell same = sh("diff -r --no-dereference " + quote(source) + " " + quote(local.at("data")));
  // The link is copied as a link, as cp -a copies it; every file is the same.
  EXPECT_EQ(same.status, 0) << same.out;
  EXPECT_EQ(same.out, "");
  EXPECT_EQ(
      sh("cmp " + quote(source + "/sub/deep/c.log") + " " + quote(local.at("data/sub/deep/c.log")))
          .status,
      0);

  Shell find = peekfs({"--docker", "pk-bb", "--upload", "find", "/data", "-name", "*.log"});
  EXPECT_EQ(find.status, 0) << find.out;
  EXPECT_EQ(find.out, "/data/sub/deep/c.log\n");

  // Neither the helper nor its folder is left in the container.
  Shell diff = sh("docker diff pk-bb");
  EXPECT_EQ(diff.out.find("peekfs"), std::string::npos) << diff.out;
  Shell listed = sh("docker exec pk-bb ls -a / /tmp /var/tmp");
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_EQ(listed.out.find("peekfs"), std::string::npos) << listed.out;
}

TEST_F(DockerTargets, DistrolessReadOnlyThroughASidecar) {
  ScratchDir volume;
  volume.writeFile("data", "from the volume\n");
  run("pk-dl", "--read-only --user 1234:1234 -v " + volume.path() + ":/vol:ro", kDistroless);

  Shell ls = peekfs({"--docker", "pk-dl", "--sidecar", "ls", "/", "/vol"});
  EXPECT_EQ(ls.status, 0) << ls.out;
  EXPECT_EQ(ls.out.find("peekfs"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("/:\nabs-link\nbusybox\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("/vol:\ndata\n"), std::string::npos) << ls.out;
  // An absolute link and the volume resolve as they do inside the container.
  Shell cat = peekfs({"--docker", "pk-dl", "--sidecar", "cat", "/abs-link", "/vol/data"});
  EXPECT_EQ(cat.status, 0) << cat.out;
  EXPECT_EQ(cat.out, std::string(kMotd) + "from the volume\n");
  Shell find = peekfs({"--docker", "pk-dl", "--sidecar", "find", "/etc", "-type", "f"});
  EXPECT_EQ(find.out, "/etc/hostname\n/etc/hosts\n/etc/motd\n/etc/resolv.conf\n") << find.out;

  // Nothing was written into the container, and the sidecars are gone.
  EXPECT_EQ(sh("docker diff pk-dl").out, "");
  EXPECT_EQ(sidecarsOf("pk-dl"), "");
}

TEST_F(DockerTargets, WhatFailsSaysWhyAndWhatToTry) {
  run("pk-ro", "--read-only", kDistroless);
  // No folder takes an upload: each one tried is named with docker's reason.
  Shell upload = peekfs({"--docker", "pk-ro", "--upload", "ping"});
  EXPECT_EQ(upload.status, 1);
  EXPECT_NE(upload.out.find("peekfs: cannot copy the helper into the container pk-ro: none of "
                            "its folders took it (/tmp: "),
            std::string::npos)
      << upload.out;
  for (const char* folder : {"; /var/tmp: ", "; /run: "}) {
    EXPECT_NE(upload.out.find(folder), std::string::npos) << upload.out;
  }
  EXPECT_NE(upload.out.find("; /: Error response from daemon: container rootfs is marked "
                            "read-only)"),
            std::string::npos)
      << upload.out;
  // docker's own reason (on its standard output), then what to try here.
  Shell plain = peekfs({"--docker", "pk-ro", "ping"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.out.find("executable file not found"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("peekfs: the container pk-ro has no peekfs-helper on its PATH: copy "
                           "it in for this session with --upload, read the container from "
                           "beside it with --sidecar"),
            std::string::npos)
      << plain.out;
  // A stopped container cannot have a sidecar.
  ASSERT_EQ(sh("docker stop -t 0 pk-ro").status, 0);
  Shell stopped = peekfs({"--docker", "pk-ro", "--sidecar", "ping"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out,
            "peekfs: the container pk-ro is not running: the sidecar reads it through its "
            "processes\n");
}

TEST_F(DockerTargets, AContainerThatStopsMidCommand) {
  run("pk-stop", "", kBusybox, "sleep 1000000");
  ASSERT_EQ(sh("docker exec pk-stop dd if=/dev/zero of=/big bs=1M count=64").status, 0);
  ScratchDir scratch;
  std::string err = scratch.at("err"), status = scratch.at("status");
  // The reader takes one byte, then the container is killed while the
  // command waits for its output to drain.
  Shell piped =
      sh("{ " + quote(installedPeekfs()) + " --docker pk-stop --upload cat /big 2>" + quote(err) +
         "; echo $? >" + quote(status) +
         "; } | { head -c 1 >/dev/null; docker kill pk-stop >/dev/null; cat >/dev/null; }");
  EXPECT_EQ(sh("cat " + quote(status)).out, "1\n");
  std::string said = sh("cat " + quote(err)).out;
  // The broken stream, then how the transport ended.
  EXPECT_TRUE(said.starts_with("peekfs: helper: ")) << said;
  EXPECT_NE(said.find("peekfs: 'docker exec -i pk-stop /tmp/peekfs-"), std::string::npos) << said;
  EXPECT_NE(said.find("' ended with exit status "), std::string::npos) << said;
  // No docker exec (nor anything else of the session) is left running.
  EXPECT_TRUE(gone("pk-stop"));
}

// No cluster runs here: a stand-in kubectl maps `kubectl exec` and
// `kubectl debug --target` onto the real daemon (a pod is a container of the
// same name), as a cluster's runtime would run them: the ephemeral
// container shares the target's processes, with the runtime's default
// capabilities and SYS_PTRACE from the general profile.
TEST_F(DockerTargets, KubectlDebugWithAStandIn) {
  ScratchDir tools;
  std::string log = tools.at("log");
  tools.makeDir("bin");
  tools.writeFile(
      "bin/kubectl",
      "#!/bin/sh\n"
      "echo \"kubectl $*\" >> " +
          quote(log) +
          "\n"
          "verb=$1; shift\n"
          "case $verb in\n"
          "exec) pod=\n"
          "  while [ $# -gt 0 ]; do case $1 in --) shift; break;; -n|-c) shift;; -i) ;;\n"
          "    *) pod=$1;; esac; shift; done\n"
          "  exec docker exec -i \"$pod\" \"$@\" ;;\n"
          "get) echo \"$2\"; exit 0 ;;\n"
          "debug) pod=$1; shift; caps=\n"
          "  while [ $# -gt 0 ]; do case $1 in --) shift; break;;\n"
          "    --image=*) image=${1#--image=};; --target=*) target=${1#--target=};;\n"
          "    --profile=general) caps='--cap-add SYS_PTRACE';; -n) shift;; esac; shift; done\n"
          "  entry=$1; shift\n"
          "  exec docker run --rm -i --pid container:\"$target\" --network none --log-driver none "
          "$caps --entrypoint \"$entry\" \"$image\" \"$@\" ;;\n"
          "esac\n"
          "exit 1\n",
      0755);
  // The image as docs/targets.md makes it: the two static programs, imported.
  std::string folder = installedPeekfs().substr(0, installedPeekfs().rfind('/'));
  Shell image = sh("cd " + quote(folder) +
                   " && tar -c peekfs-helper peekfs-enter | docker import --change "
                   "'ENTRYPOINT [\"/peekfs-enter\"]' - registry.test/peekfs-sidecar:1");
  ASSERT_EQ(image.status, 0) << image.out;
  run("pk-pod", "--read-only --user 1234:1234", kDistroless);

  std::string path = "PATH=" + quote(tools.at("bin")) + ":\"$PATH\" ";
  Shell cat = sh(path + quote(installedPeekfs()) +
                 " --kubectl pk-pod --namespace prod --sidecar --sidecar-image "
                 "registry.test/peekfs-sidecar:1 cat /abs-link");
  EXPECT_EQ(cat.status, 0) << cat.out;
  EXPECT_EQ(cat.out, kMotd);
  std::string logged = sh("cat " + quote(log)).out;
  EXPECT_NE(logged.find("kubectl get pod pk-pod -n prod -o jsonpath={.spec.containers[0].name}\n"
                        "kubectl debug pk-pod -i --quiet -n prod "
                        "--image=registry.test/peekfs-sidecar:1 --target=pk-pod "
                        "--container=peekfs-"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" --profile=general -- /peekfs-enter root 1\n"), std::string::npos)
      << logged;
  EXPECT_EQ(sh("docker diff pk-pod").out, "");
  // Without the helper in the pod, the hint names kubectl's ways.
  Shell plain = sh(path + quote(installedPeekfs()) + " --kubectl pk-pod ping");
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.out.find("peekfs: the pod pk-pod has no peekfs-helper on its PATH: read it "
                           "from an ephemeral container with --sidecar --sidecar-image IMAGE"),
            std::string::npos)
      << plain.out;
}

}  // namespace
}  // namespace peekfs::targets

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(&peekfs::targets::docker());
  return RUN_ALL_TESTS();
}
