// The gate every file request passes before it touches the file system.
#pragma once

#include <string_view>

#include "base/status.h"
#include "protocol/errors.h"
#include "protocol/messages.h"

namespace peekfs {

// Ok, or Invalid with the message of fixed::kNeedNodeAndEnv or
// fixed::kDockerRouteOnly (both answered "EACCES").
// Only an explicit container route with the target exactly "docker" is served.
Status validateRoute(const routeRequest& route);

// Ok, or Invalid with the message of fixed::kBadPath (answered "EIO"). Only emptiness, NUL
// bytes and the leading "/" are checked; the path is used unchanged.
Status validatePath(std::string_view path);

}  // namespace peekfs
