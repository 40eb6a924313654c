// --kubectl POD: the helper in the pod through `kubectl exec -i`, or in an
// ephemeral debug container beside the pod's container (--sidecar), which
// shares its processes and serves its root.
#include "client/cli/side_command.h"
#include "client/cli/transport.h"

namespace peekfs::cli {
namespace {

class KubectlReach : public Reach {
 public:
  explicit KubectlReach(const Options& options) : options_(options) {}

  Status prepare(std::chrono::milliseconds timeout) override {
    if (!target().sidecar) return Status::Ok();
    if (target().kubeContainer) {
      container_ = *target().kubeContainer;
      return Status::Ok();
    }
    // kubectl debug --target wants the container named: the pod's first.
    std::vector<std::string> argv = {"kubectl", "get", "pod", target().name};
    addNamespace(argv);
    argv.insert(argv.end(), {"-o", "jsonpath={.spec.containers[0].name}"});
    Result<SideResult> r = runSide(argv, "", timeout);
    if (!r.ok()) return r.status();
    container_ = lastLine(r->output);
    if (!r->exitedZero || container_.empty()) {
      return Status::Invalid("cannot find the containers of the pod " + target().name + ": " +
                             (container_.empty() ? r->how : container_));
    }
    return Status::Ok();
  }

  std::vector<std::string> command() const override {
    if (target().sidecar) return debugCommand();
    std::vector<std::string> argv{"kubectl", "exec", "-i", target().name};
    addNamespace(argv);
    if (target().kubeContainer) argv.insert(argv.end(), {"-c", *target().kubeContainer});
    argv.insert(argv.end(), {"--", options_.helperPath.value_or("peekfs-helper")});
    return argv;
  }

  std::string hint() const override {
    if (target().sidecar) {
      return "the ephemeral container could not read the pod " + target().name +
             ": it needs kubectl 1.27 or later, the image " + *target().sidecarImage +
             " where the cluster can pull it, and the capabilities SYS_CHROOT and SYS_PTRACE";
    }
    return "the pod " + target().name + " has no peekfs-helper" +
           (options_.helperPath ? " at " + *options_.helperPath : " on its PATH") +
           ": read it from an ephemeral container with --sidecar --sidecar-image IMAGE, or "
           "name the helper with --helper-path PATH";
  }

 private:
  const Target& target() const { return options_.target; }

  void addNamespace(std::vector<std::string>& argv) const {
    if (target().kubeNamespace) argv.insert(argv.end(), {"-n", *target().kubeNamespace});
  }

  // An ephemeral container of the helper's image that shares the processes
  // of the pod's container (--target) and may enter their root (the general
  // profile adds SYS_PTRACE); its entry program serves that root.
  std::vector<std::string> debugCommand() const {
    std::vector<std::string> argv = {"kubectl", "debug", target().name, "-i", "--quiet"};
    addNamespace(argv);
    argv.insert(argv.end(), {"--image=" + *target().sidecarImage, "--target=" + container_,
                             "--container=" + freshName(), "--profile=general", "--",
                             "/peekfs-enter", "root", "1"});
    return argv;
  }

  const Options& options_;
  std::string container_;
};

}  // namespace

std::unique_ptr<Reach> kubectlReach(const Options& options) {
  return std::make_unique<KubectlReach>(options);
}

}  // namespace peekfs::cli
