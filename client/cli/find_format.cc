/*
 * Compiles a -printf format into a list of pieces once and writes that list for each candidate;
 * -ls lines are built apart from it with a fixed layout. Parsing does all the checking: an
 * unknown, unavailable or cut-off directive is refused there, so writing has no error to report.
 * It also notes the first directive that needs owners, links, inodes or link targets, which lets
 * the caller judge a session before any path is printed. Writing takes its values from the
 * candidate's metadata, which must be present, and its extended facts, which may be missing.
 */
#include "client/cli/find_format.h"

#include <stdio.h>
#include <time.h>

#include "client/cli/output.h"
#include "client/lib/escape.h"
#include "protocol/mode.h"

namespace peekfs::cli::find {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// Whole seconds (towards the past) and the nanoseconds left.
struct SplitTime {
  time_t seconds;
  int64_t nanos;
};

SplitTime split(int64_t ns) {
  int64_t s = ns / kNsPerSecond;
  int64_t rest = ns % kNsPerSecond;
  // Division in C++ truncates towards zero, so times before 1970 leave a negative rest. For -1 ns,
  // 0 and -1 become second -1 and 999999999 ns, which keeps the fraction printable as plain
  // digits.
  if (rest < 0) {
    rest += kNsPerSecond;
    --s;
  }
  return {static_cast<time_t>(s), rest};
}

std::string strftimeOf(const char* format, int64_t ns) {
  SplitTime t = split(ns);
  struct tm local {};
  if (localtime_r(&t.seconds, &local) == nullptr) return "?";
  char buf[128];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the string
  // is built from the count and not from a terminator.
  size_t n = strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

// GNU find writes fractions of a second with ten digits.
std::string fraction(int64_t ns) {
  char buf[16];
  // Nine zero-padded digits and a literal 0 make the tenth: 5 ns gives ".0000000050".
  snprintf(buf, sizeof buf, ".%09lld0", static_cast<long long>(split(ns).nanos));
  return buf;
}

// %t and %Tk.
std::string timeText(char letter, int64_t ns) {
  switch (letter) {
    case 0:  // %t: as ctime(3), with the fraction after the seconds
      // strftime knows no fractions, so the text is made in three parts, with the fraction between
      // the seconds and the year.
      return strftimeOf("%a %b %e %H:%M:%S", ns) + fraction(ns) + strftimeOf(" %Y", ns);
    case '@': {
      char buf[32];
      snprintf(buf, sizeof buf, "%lld", static_cast<long long>(split(ns).seconds));
      return buf + fraction(ns);
    }
    case 'S':
      return strftimeOf("%S", ns) + fraction(ns);
    case 'T':
      return strftimeOf("%H:%M:%S", ns) + fraction(ns);
    case '+':
      return strftimeOf("%Y-%m-%d+%H:%M:%S", ns) + fraction(ns);
    default:
      break;
  }
  // Only letters that parse found in kTimeLetters get here, so the two characters form one
  // conversion.
  const char format[3] = {'%', letter, '\0'};
  return strftimeOf(format, ns);
}

constexpr std::string_view kTimeLetters = "@aAbBcdDhHIjklmMprsStTUwWxXyYzZ+";

// -type's letter for a mode word.
char typeLetter(uint32_t mode) {
  if (isRegular(mode)) return 'f';
  if (mode & modebit::kDirectory) return 'd';
  if (mode & modebit::kSymlink) return 'l';
  // kCharDevice only refines kDevice, so it is looked at after kDevice has matched.
  if (mode & modebit::kDevice) return (mode & modebit::kCharDevice) ? 'c' : 'b';
  if (mode & modebit::kNamedPipe) return 'p';
  if (mode & modebit::kSocket) return 's';
  return 'U';
}

// "a/b" gives "a", "file" gives ".", "/etc" gives "/" and "/" itself gives an empty string.
std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return path.size() == 1 ? "" : "/";
  return std::string(path.substr(0, slash));
}

std::string relativeToRoot(const Candidate& c) {
  if (c.depth == 0) return "";
  // The path must begin with the root; substr throws if the root is the longer one. Under "/usr",
  // "/usr/lib" leaves "/lib" and the loop drops the slash; under "/", "/etc" leaves "etc" at once.
  std::string_view rest = c.path.substr(c.root.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

// Escapes of -printf's literal text; gives false for \c (stop here).
bool appendEscape(std::string_view format, size_t& i, std::string& out) {
  // On entry i is at the backslash. One that ends the format counts as an escaped backslash; i
  // then lands past the end, which the caller's i < size test allows for.
  char c = i + 1 < format.size() ? format[i + 1] : '\\';
  i += 2;
  switch (c) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case 'c':
      return false;
    default:
      break;
  }
  if (c >= '0' && c <= '7') {
    int value = 0;
    // i is already past the first digit, so step back to it. At most three digits are read: \1012
    // is 'A' (octal 101) followed by a plain '2'.
    size_t start = i - 1;
    size_t j = start;
    while (j < format.size() && j < start + 3 && format[j] >= '0' && format[j] <= '7') {
      value = value * 8 + (format[j] - '0');
      ++j;
    }
    out += static_cast<char>(value);
    i = j;
    return true;
  }
  // As find does with an escape it does not know: kept as written.
  out += '\\';
  out += c;
  return true;
}

// Directives that take a string, a signed number or an octal number.
constexpr std::string_view kStringDirectives = "pfhPHMystlugUGin";
constexpr std::string_view kIdDirectives = "ugUGin";
// Kept apart from unknown letters so that the message can say why these are refused.
constexpr std::string_view kUnavailable = "aAcCbkSFDZBY";

std::string padded(std::string value, const std::string& flags, int width, int precision) {
  // Cut first, then pad, as printf does for strings: "%-6.3f" on "report" gives "rep" and three
  // spaces. Both count bytes, and of the flags only '-' matters here.
  if (precision >= 0 && value.size() > static_cast<size_t>(precision)) {
    value.resize(static_cast<size_t>(precision));
  }
  if (width > 0 && value.size() < static_cast<size_t>(width)) {
    size_t pad = static_cast<size_t>(width) - value.size();
    if (flags.find('-') != std::string::npos) {
      value.append(pad, ' ');
    } else {
      value.insert(0, pad, ' ');
    }
  }
  return value;
}

// %d and %m go through printf's own integer conversions, flags and all.
std::string number(long long value, char conversion, const std::string& flags, int width,
                   int precision) {
  // Flags "0" and width 5 with conversion 'o' build "%05llo", which prints 0644 as "00644". A
  // width or precision of -1 was not given and is left out.
  std::string format = "%" + flags;
  if (width >= 0) format += std::to_string(width);
  if (precision >= 0) format += "." + std::to_string(precision);
  format += "ll";
  format += conversion;
  char buf[512];
  // The format is built from the flags "-+ #0" and digits only.
  int n = snprintf(buf, sizeof buf, format.c_str(), value);  // NOLINT
  // snprintf returns the length the full text would have had, which can exceed buf for a large
  // width; without the clamp the string would read past its end.
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

Result<PrintfFormat> PrintfFormat::parse(std::string_view format) {
  PrintfFormat f;
  std::string literal;
  auto flushLiteral = [&] {
    if (literal.empty()) return;
    Piece piece;
    piece.literal = std::move(literal);
    f.pieces_.push_back(std::move(piece));
    // A moved-from string has an unspecified value, so clear it before more text is collected.
    literal.clear();
  };
  for (size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c == '\\') {
      // \c ends the format here: what follows is not even checked, and the text before it is still
      // flushed after the loop.
      if (!appendEscape(format, i, literal)) break;
      continue;
    }
    if (c != '%') {
      literal += c;
      ++i;
      continue;
    }
    if (++i >= format.size()) return Status::Invalid("-printf: '%' at the end of the format");
    // Only a '%' directly after the first is literal; "%5%" goes on as a directive and is refused
    // as unknown.
    if (format[i] == '%') {
      literal += '%';
      ++i;
      continue;
    }
    Piece p;
    // A leading 0 is taken as a flag, so "%05d" has flags "0" and width 5.
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string::npos) {
      p.flags += format[i++];
    }
    auto digits = [&](int& into) {
      if (i >= format.size() || format[i] < '0' || format[i] > '9') return;
      into = 0;
      // The bound keeps the value at 99999 or less, far from int overflow. In "%123456d" the width
      // stops at 12345 and the '6' is then refused as a directive.
      while (i < format.size() && format[i] >= '0' && format[i] <= '9' && into < 10000) {
        into = into * 10 + (format[i++] - '0');
      }
    };
    digits(p.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, as in printf; -1 stays the mark for no point at
      // all.
      p.precision = 0;
      digits(p.precision);
    }
    if (i >= format.size()) return Status::Invalid("-printf: a directive without its letter");
    p.directive = format[i++];
    std::string shown = "%" + std::string(1, p.directive);
    if (p.directive == 'T') {
      if (i >= format.size() || kTimeLetters.find(format[i]) == std::string::npos) {
        return Status::Invalid("-printf: %T wants one of '" + std::string(kTimeLetters) +
                               "' after it");
      }
      p.timeLetter = format[i++];
    } else if (kUnavailable.find(p.directive) != std::string::npos) {
      return Status::Invalid("-printf: " + shown +
                             " is not available: the helper reports only sizes, modes and "
                             "modification times");
    } else if (p.directive != 'd' && p.directive != 'm' && p.directive != 't' &&
               kStringDirectives.find(p.directive) == std::string::npos) {
      return Status::Invalid("-printf: unknown directive " + shown);
    }
    if (kIdDirectives.find(p.directive) != std::string::npos && f.firstNeedingIds_.empty()) {
      f.firstNeedingIds_ = "-printf " + shown;
    }
    if (p.directive == 'l' && f.firstNeedingTarget_.empty()) f.firstNeedingTarget_ = "-printf %l";
    // The text collected so far must go in before the directive to keep the order: "a%pb" becomes
    // "a", %p, "b".
    flushLiteral();
    f.pieces_.push_back(std::move(p));
  }
  flushLiteral();
  return f;
}

void PrintfFormat::write(const Candidate& c, Output& out) const {
  for (const Piece& p : pieces_) {
    if (p.directive == 0) {
      out.text(p.literal);
    } else {
      writePiece(p, c, out);
    }
  }
}

void PrintfFormat::writePiece(const Piece& p, const Candidate& c, Output& out) const {
  const listEntry& m = *c.meta;
  const ExtendedFacts* x = c.extended;
  auto name = [&](std::string_view s) {
    // Quoting comes before padding, so width and precision apply to the quoted form. Output that
    // is not a terminal gets the name unchanged.
    std::string shown = out.toTerminal() ? client::quoteName(s) : std::string(s);
    out.text(padded(std::move(shown), p.flags, p.width, p.precision));
  };
  auto plain = [&](std::string s) {
    out.text(padded(std::move(s), p.flags, p.width, p.precision));
  };
  auto fact = [&](const auto& v) {
    if (x == nullptr || !v) return plain("?");
    plain(std::to_string(*v));
  };
  switch (p.directive) {
    case 'p':
      return name(c.path);
    case 'f':
      return name(c.name);
    case 'h':
      return name(dirName(c.path));
    case 'P':
      return name(relativeToRoot(c));
    case 'H':
      return name(c.root);
    case 's':
      return plain(std::to_string(m.Size));
    case 'd':
      return out.text(number(static_cast<long long>(c.depth), 'd', p.flags, p.width, p.precision));
    case 'm': {
      // The mode word has its own bit layout, so it is converted first; the mask then drops the
      // file type and keeps the permission and special bits.
      auto bits = static_cast<long long>(toStMode(m.Mode) & 07777);
      return out.text(number(bits, 'o', p.flags, p.width, p.precision));
    }
    case 'M':
      return plain(modeString(m.Mode));
    case 'y':
      return plain(std::string(1, typeLetter(m.Mode)));
    case 't':
      return plain(timeText(0, m.MtimeNs));
    case 'T':
      return plain(timeText(p.timeLetter, m.MtimeNs));
    case 'l':
      // As find: empty for what is not a link.
      if (x == nullptr || !(m.Mode & modebit::kSymlink)) return plain("");
      // A link whose target was not reported shows '?', which tells it apart from the empty text
      // of a non-link.
      return x->linkTarget ? name(*x->linkTarget) : plain("?");
    case 'u':  // owners are numeric: as find shows an id that has no name
    case 'U':
      // A null x turns into an empty optional here, since x->uid would be read before fact could
      // test the pointer.
      return fact(x ? x->uid : std::nullopt);
    case 'g':
    case 'G':
      return fact(x ? x->gid : std::nullopt);
    case 'i':
      return fact(x ? x->inode : std::nullopt);
    case 'n':
      return fact(x ? x->links : std::nullopt);
    // Each letter parse accepts has a case above; one added to its tables alone would print
    // nothing.
    default:
      return;
  }
}

void writeLsLine(const Candidate& c, Output& out, int64_t nowNs) {
  const listEntry& m = *c.meta;
  const ExtendedFacts* x = c.extended;
  auto num = [](const auto& v) { return v ? std::to_string(*v) : std::string("?"); };
  char head[160];
  // Numbers become text first so that '?' can fill the same columns. The widths below are
  // minimums: a longer number shifts the line and is not cut.
  std::string inode = x ? num(x->inode) : "?";
  std::string links = x ? num(x->links) : "?";
  std::string user = x ? num(x->uid) : "?";
  std::string group = x ? num(x->gid) : "?";
  // The helper reports no disk blocks.
  snprintf(head, sizeof head, "%9s %6s %s %3s %-8s %-8s %8lld ", inode.c_str(), "?",
           modeString(m.Mode).c_str(), links.c_str(), user.c_str(), group.c_str(),
           static_cast<long long>(m.Size));
  out.text(head);
  // ls's rule: the year instead of the time for files older than half a
  // year, or in the future.
  constexpr int64_t kHalfYearNs = int64_t{31556952} / 2 * kNsPerSecond;
  // Half a year is 15778476 seconds, about 182.6 days: a file 183 days old shows its year, one
  // modified exactly now its time.
  bool recent = m.MtimeNs > nowNs - kHalfYearNs && m.MtimeNs <= nowNs;
  // The two spaces before the year make both forms equally wide, "Jan  2 15:04" and "Jan  2
  // 2024", so the paths stay aligned.
  out.text(strftimeOf(recent ? "%b %e %H:%M" : "%b %e  %Y", m.MtimeNs));
  out.text(" ");
  // Unlike the names of -printf, the path is escaped whether or not the output is a terminal.
  out.text(client::escapeText(c.path));
  // A link with an unknown target gets no arrow, only its path.
  if (x != nullptr && x->linkTarget && (m.Mode & modebit::kSymlink)) {
    out.text(" -> " + client::escapeText(*x->linkTarget));
  }
  out.text("\n");
}

}  // namespace peekfs::cli::find
