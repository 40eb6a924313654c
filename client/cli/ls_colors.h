// ls --color: names coloured by their kind, as ls(1) colours them, from
// LS_COLORS over ls's own defaults.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/messages.h"

namespace peekfs::cli {

// --color's WHEN: "always" (also "yes", "force" and no value), "never" ("no",
// "none") or "auto" ("tty", "if-tty": only when standard output is a
// terminal). Nothing for any other word.
std::optional<bool> colorWanted(std::optional<std::string_view> when, bool toTerminal);
bool isColorWhen(std::string_view when);

class LsColors {
 public:
  // ls's defaults, then `setting` as LS_COLORS writes it:
  // "di=01;34:ln=01;36:*.tar=01;31".
  explicit LsColors(std::string_view setting);

  // `shown` (the name as it is written) in the colour of `entry`'s kind.
  // The first coloured name is preceded by a reset, as ls does.
  std::string paint(const listEntry& entry, std::string_view shown);

 private:
  const std::string& code(const listEntry& entry, std::string_view name) const;
  std::string sequence(std::string_view code) const;

  std::map<std::string, std::string, std::less<>> keys_;
  std::vector<std::pair<std::string, std::string>> suffixes_;  // "*.tar" as ".tar"
  bool started_ = false;
};

}  // namespace peekfs::cli
