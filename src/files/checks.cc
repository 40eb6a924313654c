/*
 * Rejects malformed routes and paths by plain field tests, carrying the fixed reply text in the
 * Status.
 */
#include "files/checks.h"

#include <string>

namespace peekfs {

Status validateRoute(const routeRequest& route) {
  if (route.Node.empty() || route.Environment.empty()) {
    return Status::Invalid(std::string(fixed::kNeedNodeAndEnv.message));
  }
  if (route.Target != "docker" || route.Container.empty()) {
    return Status::Invalid(std::string(fixed::kDockerRouteOnly.message));
  }
  return Status::Ok();
}

Status validatePath(std::string_view path) {
  // The empty test comes first because front() on an empty view is undefined.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return Status::Invalid(std::string(fixed::kBadPath.message));
  }
  return Status::Ok();
}

}  // namespace peekfs
