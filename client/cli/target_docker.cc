// --docker CTR: the helper in the container through `docker exec -i`
// (found there, or copied in for the session with --upload), or beside it
// in a throw-away container that shares its processes (--sidecar).
#include <algorithm>
#include <cstdio>
#include <utility>

#include "client/cli/output.h"
#include "client/cli/side_command.h"
#include "client/cli/tar.h"
#include "client/cli/transport.h"

namespace peekfs::cli {
namespace {

constexpr const char* kEnterName = "peekfs-enter";
// Where --upload tries to put the helper, in this order: the usual places
// for temporary files, then the root (a container without /tmp).
constexpr std::string_view kUploadFolders[] = {"/tmp", "/var/tmp", "/run", "/"};
// What the sidecar needs, and nothing more: to enter the root of a process
// of the container (SYS_CHROOT), to reach that root although the process is
// not ours in every respect (SYS_PTRACE), and to read every file there
// whatever its permissions (DAC_READ_SEARCH, which grants no writing).
constexpr std::string_view kSidecarCapabilities[] = {"SYS_CHROOT", "SYS_PTRACE", "DAC_READ_SEARCH"};
// A container that removes itself once its helper ends takes a moment.
constexpr auto kContainerStopGrace = 10s;

Result<std::string> enterProgram() {
  if (std::optional<std::string> enter = besideProgram(kEnterName)) return *enter;
  return Status::Invalid(std::string(kEnterName) + " is not beside peekfs: it comes with " +
                         "peekfs-helper and is what starts it in the container");
}

// A tar of the helper and the entry program, in `folder` ("" for the root).
Result<std::string> helperArchive(const std::string& folder) {
  Result<std::string> enter = enterProgram();
  if (!enter.ok()) return std::move(enter).status();
  std::string prefix = folder.empty() ? "" : folder + "/";
  TarArchive tar;
  if (!folder.empty()) tar.addDirectory(folder);
  if (Status s = tar.addFile(prefix + "peekfs-helper", localHelper(), 0755); !s.ok()) return s;
  if (Status s = tar.addFile(prefix + kEnterName, *enter, 0755); !s.ok()) return s;
  return std::move(tar).finish();
}

std::string joinFolder(std::string_view folder, std::string_view name) {
  return std::string(folder) + (folder.ends_with('/') ? "" : "/") + std::string(name);
}

// A side command that failed: why, in its last words.
std::string whyFailed(const Result<SideResult>& r) {
  if (!r.ok()) return r.status().message();
  std::string said = lastLine(r->output);
  return said.empty() ? r->how : said;
}

// docker exec -i CTR HELPER, with the helper found there or copied in.
class DockerExec : public Reach {
 public:
  explicit DockerExec(const Options& options) : options_(options) {}

  Status prepare(std::chrono::milliseconds timeout) override {
    if (!options_.upload) return Status::Ok();
    std::string name = freshName();
    Result<std::string> archive = helperArchive(name);
    if (!archive.ok()) return std::move(archive).status();
    // Folders that failed, grouped by what docker said, in the order tried.
    std::vector<std::pair<std::string, std::string>> refusals;
    for (std::string_view folder : kUploadFolders) {
      Result<SideResult> r = runSide({"docker", "cp", "-", container() + ":" + std::string(folder)},
                                     *archive, timeout);
      if (r.ok() && r->exitedZero) {
        folder_ = joinFolder(folder, name);
        return Status::Ok();
      }
      std::string said = whyFailed(r);
      auto same = std::find_if(refusals.begin(), refusals.end(),
                               [&](const auto& refusal) { return refusal.first == said; });
      if (same == refusals.end()) {
        refusals.emplace_back(said, std::string(folder));
      } else {
        same->second += ", " + std::string(folder);
      }
    }
    std::string why;
    for (const auto& [said, folders] : refusals) {
      why += (why.empty() ? "" : "; ") + folders + ": " + said;
    }
    return Status::Invalid("cannot copy the helper into the container " + container() +
                           ": none of its folders took it (" + why + ")");
  }

  std::vector<std::string> command() const override {
    if (folder_) return {"docker", "exec", "-i", container(), entryPath(), "unlink"};
    return {"docker", "exec", "-i", container(), options_.helperPath.value_or("peekfs-helper")};
  }

  void cleanUp(bool served, std::chrono::milliseconds timeout) override {
    // A helper that answered was started by the entry program, which removed
    // the copy first.
    if (!folder_ || served) return;
    // Else the same removal, by the entry program (whose helper then ends at
    // once: its input is empty), or by rm where the container has one.
    Result<SideResult> r =
        runSide({"docker", "exec", "-i", container(), entryPath(), "unlink"}, "", timeout);
    if (r.ok() && r->exitedZero) return;
    r = runSide({"docker", "exec", container(), "rm", "-rf", *folder_}, "", timeout);
    if (r.ok() && r->exitedZero) return;
    reportMessage("could not remove " + *folder_ + " from the container " + container() + ": " +
                  whyFailed(r));
  }

  std::string hint() const override {
    if (folder_) {
      return "the helper copied to " + *folder_ + " did not start in the container " + container() +
             " (is the folder mounted noexec?); --sidecar reads the container " +
             "without running anything in it";
    }
    return "the container " + container() + " has no peekfs-helper" +
           (options_.helperPath ? " at " + *options_.helperPath : " on its PATH") +
           ": copy it in for this session with --upload, read the container from beside it " +
           "with --sidecar, or name the helper with --helper-path PATH";
  }

  std::chrono::milliseconds stopGrace() const override {
    return folder_ ? std::chrono::milliseconds(kContainerStopGrace) : 1s;
  }

 private:
  const std::string& container() const { return options_.target.name; }
  std::string entryPath() const { return *folder_ + "/" + kEnterName; }

  const Options& options_;
  std::optional<std::string> folder_;  // where --upload put the helper
};

// 64-bit FNV-1a: names the sidecar image after what it holds.
uint64_t fingerprint(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// docker run of the sidecar image, sharing CTR's processes; the entry
// program serves the root of CTR's first process.
class DockerSidecar : public Reach {
 public:
  explicit DockerSidecar(const Options& options) : options_(options) {}

  Status prepare(std::chrono::milliseconds timeout) override {
    if (Status s = findProcess(timeout); !s.ok()) return s;
    if (options_.target.sidecarImage) {
      image_ = *options_.target.sidecarImage;
      return Status::Ok();
    }
    return makeImage(timeout);
  }

  std::vector<std::string> command() const override {
    std::vector<std::string> argv = {"docker",
                                     "run",
                                     "--rm",
                                     "-i",
                                     "--pid",
                                     "container:" + container(),
                                     "--network",
                                     "none",
                                     "--read-only",
                                     "--log-driver",
                                     "none",
                                     "--label",
                                     "peekfs.sidecar-of=" + container(),
                                     "--cap-drop",
                                     "ALL"};
    for (std::string_view cap : kSidecarCapabilities) {
      argv.insert(argv.end(), {"--cap-add", std::string(cap)});
    }
    argv.insert(argv.end(), {"--entrypoint", std::string("/") + kEnterName, image_, "root", pid_});
    return argv;
  }

  std::string hint() const override {
    return "the sidecar could not read the container " + container() +
           ": it needs a docker that lets a container share another's processes "
           "(--pid container:" +
           container() + ") with the capabilities SYS_CHROOT, SYS_PTRACE and DAC_READ_SEARCH";
  }

  std::chrono::milliseconds stopGrace() const override { return kContainerStopGrace; }

 private:
  const std::string& container() const { return options_.target.name; }

  // The process whose root is served: the container's first one, 1 in its
  // own process namespace; in the host's, its pid there.
  Status findProcess(std::chrono::milliseconds timeout) {
    Result<SideResult> r =
        runSide({"docker", "inspect", "--type", "container", "--format",
                 "{{.State.Running}} {{.State.Pid}} {{.HostConfig.PidMode}}", container()},
                "", timeout);
    if (!r.ok() || !r->exitedZero) {
      return Status::Invalid("cannot find the container " + container() + ": " + whyFailed(r));
    }
    char running[16] = {}, mode[256] = {};
    long pid = 0;
    int got = std::sscanf(r->output.c_str(), "%15s %ld %255s", running, &pid, mode);
    if (got < 2) return Status::Invalid("cannot read what docker inspect says of " + container());
    if (std::string_view(running) != "true") {
      return Status::Invalid("the container " + container() +
                             " is not running: the sidecar reads it through its processes");
    }
    std::string_view pidMode = got == 3 ? mode : "";
    if (pidMode.empty() || pidMode == "private") {
      pid_ = "1";
    } else if (pidMode == "host") {
      pid_ = std::to_string(pid);
    } else {
      return Status::Invalid("the container " + container() + " shares the processes of " +
                             std::string(pidMode) +
                             ": the sidecar cannot tell its processes from the others there");
    }
    return Status::Ok();
  }

  // The image of the helper and the entry program, made from the ones
  // beside peekfs unless the daemon has it already.
  Status makeImage(std::chrono::milliseconds timeout) {
    Result<std::string> archive = helperArchive("");
    if (!archive.ok()) return std::move(archive).status();
    char tag[32];
    std::snprintf(tag, sizeof tag, "%016llx",
                  static_cast<unsigned long long>(fingerprint(*archive)));
    image_ = std::string("peekfs-sidecar:") + tag;
    Result<SideResult> have =
        runSide({"docker", "image", "inspect", "--format", "{{.Id}}", image_}, "", timeout);
    if (have.ok() && have->exitedZero) return Status::Ok();
    Result<SideResult> made =
        runSide({"docker", "import", "--change",
                 std::string("ENTRYPOINT [\"/") + kEnterName + "\"]", "-", image_},
                *archive, timeout);
    if (made.ok() && made->exitedZero) return Status::Ok();
    return Status::Invalid("cannot make the sidecar image " + image_ + ": " + whyFailed(made));
  }

  const Options& options_;
  std::string pid_ = "1";
  std::string image_;
};

}  // namespace

std::unique_ptr<Reach> dockerReach(const Options& options) {
  if (options.target.sidecar) return std::make_unique<DockerSidecar>(options);
  return std::make_unique<DockerExec>(options);
}

}  // namespace peekfs::cli
