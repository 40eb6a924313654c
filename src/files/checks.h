// The gate every file request passes before it touches the file system.
#pragma once

#include <string_view>

#include "base/status.h"
#include "protocol/messages.h"

namespace peekfs {

inline constexpr std::string_view kNeedNodeAndEnvMessage = "request requires explicit Node and Env";
inline constexpr std::string_view kDockerRouteOnlyMessage =
    "helper accepts only an explicit Docker container route";
inline constexpr std::string_view kBadPathMessage =
    "path must be a non-empty NUL-free absolute path";

// Ok, or Invalid with one of the two route messages (answered "EACCES").
// Only an explicit container route with the target exactly "docker" is served.
Status validateRoute(const routeRequest& route);

// Ok, or Invalid with kBadPathMessage (answered "EIO"). Only emptiness, NUL
// bytes and the leading "/" are checked; the path is used unchanged.
Status validatePath(std::string_view path);

}  // namespace peekfs
