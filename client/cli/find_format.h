// find's -printf formats and -ls lines, as GNU find writes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/cli/find_expr.h"

namespace peekfs::cli {

class Output;

namespace find {

// A -printf format, parsed once: literal text with backslash escapes, and
// directives (%p, %f, %s, %TY, ...) with optional flags, width and precision.
class PrintfFormat {
 public:
  static Result<PrintfFormat> parse(std::string_view format);

  // Writes the format for `c`: names quoted on a terminal, as everywhere.
  void write(const Candidate& c, Output& out) const;
  // The first directive that reads owners, link counts or inodes ("%u"), or
  // "" when none does; the same for link targets ("%l").
  const std::string& firstNeedingIds() const { return firstNeedingIds_; }
  const std::string& firstNeedingTarget() const { return firstNeedingTarget_; }

 private:
  struct Piece {
    std::string literal;  // text written as it is, when `directive` is 0
    char directive = 0;   // 'p', 'f', ...; 'T' with `timeLetter`
    char timeLetter = 0;
    std::string flags;  // of "-+ #0"
    int width = -1;
    int precision = -1;
  };
  void writePiece(const Piece& p, const Candidate& c, Output& out) const;

  std::vector<Piece> pieces_;
  std::string firstNeedingIds_;
  std::string firstNeedingTarget_;
};

// One line of -ls: inode, KiB, mode, links, owner, group, size, time, path
// (" -> target" for a link). What the helper does not report shows as '?'.
void writeLsLine(const Candidate& c, Output& out, int64_t nowNs);

}  // namespace find
}  // namespace peekfs::cli
