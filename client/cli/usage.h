// The texts of --help and --version.
#pragma once

#include <string_view>

namespace peekfs::cli {

std::string_view helpText();
std::string_view versionText();

}  // namespace peekfs::cli
