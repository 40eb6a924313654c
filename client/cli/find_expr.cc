/*
 * Turns the words of a find expression into a tree of tests and actions, and answers for one path
 * at a time whether it holds. Parsing goes down from the comma through -o, the written or implied
 * -a and negation to single predicates, which become closures over their checked arguments. On the
 * way it fills the Settings that tell the walk how deep to go and what to fetch. The tree does not
 * change after parsing: what judging a path leaves behind (a quit, a prune, output) goes through
 * the Evaluation handed down with it.
 */
#include "client/cli/find_expr.h"

#include <fnmatch.h>
#include <regex.h>
#include <time.h>

#include <charconv>
#include <functional>

#include "client/cli/commands.h"
#include "client/cli/find_format.h"
#include "client/cli/json_lines.h"
#include "client/cli/output.h"
#include "protocol/mode.h"

namespace peekfs::cli::find {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;

using NodePtr = std::shared_ptr<const Node>;
using Test = std::function<bool(const Candidate&, Evaluation&)>;

class Primary final : public Node {
 public:
  explicit Primary(Test test) : test_(std::move(test)) {}
  bool eval(const Candidate& c, Evaluation& e) const override { return test_(c, e); }

 private:
  Test test_;
};

// Turns round only the answer. What the operand did stays done: after "! -quit" the quit flag is
// still set, though the result is false.
class Not final : public Node {
 public:
  explicit Not(NodePtr a) : a_(std::move(a)) {}
  bool eval(const Candidate& c, Evaluation& e) const override { return !a_->eval(c, e); }

 private:
  NodePtr a_;
};

enum class Join : uint8_t { kAnd, kOr, kComma };

class Binary final : public Node {
 public:
  Binary(Join join, NodePtr a, NodePtr b) : join_(join), a_(std::move(a)), b_(std::move(b)) {}
  bool eval(const Candidate& c, Evaluation& e) const override {
    bool left = a_->eval(c, e);
    // A -quit on the left ends the expression at once, whatever the operator: in "-quit , -print"
    // the right side would otherwise still print the path.
    if (e.quit) return left;
    switch (join_) {
      case Join::kAnd:
        return left && b_->eval(c, e);
      case Join::kOr:
        return left || b_->eval(c, e);
      case Join::kComma:
        break;
    }
    // The comma runs both sides for their effects and keeps the answer of the right one.
    return b_->eval(c, e);
  }

 private:
  Join join_;
  NodePtr a_, b_;
};

NodePtr test(Test t) {
  return std::make_shared<Primary>(std::move(t));
}

// "+N", "-N" or "N" as find writes numeric arguments.
struct Bound {
  int sign = 0;  // -1 less than, 0 exactly, +1 more than
  int64_t n = 0;
  // Both signs are strict: "+2" takes 3 but not 2, "-2" takes 1 but not 2.
  bool matches(int64_t value) const {
    return sign < 0 ? value < n : sign > 0 ? value > n : value == n;
  }
};

// Takes the whole text as a decimal number or nothing: empty text, trailing characters and values
// past int64_t are refused. from_chars accepts a minus sign by itself, hence the test for v < 0.
std::optional<int64_t> parseCount(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Strips at most one sign and leaves the rest to parseCount, so "+-5" is refused.
std::optional<Bound> parseBound(std::string_view s) {
  Bound b;
  if (s.starts_with('+')) b.sign = 1;
  if (s.starts_with('-')) b.sign = -1;
  if (b.sign != 0) s.remove_prefix(1);
  std::optional<int64_t> n = parseCount(s);
  if (!n) return std::nullopt;
  b.n = *n;
  return b;
}

// Whole units, rounded up, as find counts sizes.
int64_t unitsOf(int64_t size, int64_t unit) {
  // Subtracting before the division rounds up without the overflow that adding unit - 1 could
  // bring: in units of 512, a size of 512 gives 511 / 512 + 1 = 1 and 513 gives 2.
  return size <= 0 ? 0 : (size - 1) / unit + 1;
}

// Whole units of age, the fraction dropped (towards the past for the future).
int64_t ageIn(int64_t nowNs, int64_t mtimeNs, int64_t unitNs) {
  int64_t age = nowNs - mtimeNs;
  int64_t n = age / unitNs;
  // Division truncates towards zero, so a file dated one nanosecond ahead of now would get age 0;
  // the step down makes it -1, and "-mtime 0" does not match it.
  if (age < 0 && age % unitNs != 0) --n;
  return n;
}

// "@SECONDS", "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (or with 'T'), local time.
std::optional<int64_t> parseTime(const std::string& text) {
  if (text.starts_with('@')) {
    std::optional<int64_t> s = parseCount(std::string_view(text).substr(1));
    // Checked before multiplying, which would overflow above 9223372036 seconds.
    if (!s || *s > INT64_MAX / kNsPerSecond) return std::nullopt;
    return *s * kNsPerSecond;
  }
  const char* formats[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
                           "%Y-%m-%dT%H:%M", "%Y-%m-%d"};
  for (const char* f : formats) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), f, &tm);
    // A format counts only if it used up the whole text; "%Y-%m-%d" alone would stop at the space
    // before a time. Fields the format lacks stay zero, so a bare date means midnight.
    if (end == nullptr || *end != '\0') continue;
    // A negative value makes mktime work out whether daylight saving time held then; the zero from
    // the initializer would say that it did not.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return static_cast<int64_t>(t) * kNsPerSecond;
  }
  return std::nullopt;
}

// -type's letters, as the mode word tells them; 'o' is any kind but f, d, l.
bool hasType(uint32_t mode, char letter) {
  switch (letter) {
    case 'f':
      return isRegular(mode);
    case 'd':
      return (mode & modebit::kDirectory) != 0;
    case 'l':
      return (mode & modebit::kSymlink) != 0;
    case 'b':
      // A character device carries both bits, so the device bit without the other means a block
      // device.
      return (mode & modebit::kDevice) && !(mode & modebit::kCharDevice);
    case 'c':
      return (mode & modebit::kDevice) && (mode & modebit::kCharDevice);
    case 'p':
      return (mode & modebit::kNamedPipe) != 0;
    case 's':
      return (mode & modebit::kSocket) != 0;
    case 'o':
      return fileKind(mode) == kindname::kOther;
    default:
      return false;
  }
}

// A symbolic mode ("u+w,g=r", "a-x", "g=u") applied to 0, as find reads
// -perm's argument; nullopt when it is not one.
std::optional<uint32_t> parseSymbolicMode(std::string_view s) {
  uint32_t mode = 0;
  while (true) {
    uint32_t who = 0;
    size_t i = 0;
    for (; i < s.size() && std::string_view("ugoa").find(s[i]) != std::string::npos; ++i) {
      // Each class owns three permission bits and one special bit. What the letters after the
      // operator ask for is cut to these below: s stands for 06000, but "u+s" adds only 04000.
      who |= s[i] == 'u' ? 04700u : s[i] == 'g' ? 02070u : s[i] == 'o' ? 01007u : 07777u;
    }
    if (who == 0) who = 07777;
    if (i >= s.size() || std::string_view("+-=").find(s[i]) == std::string::npos)
      return std::nullopt;
    // One list of classes may have several operators after it: "u+rw-w" goes to 0600 and ends at
    // 0400.
    while (i < s.size() && std::string_view("+-=").find(s[i]) != std::string::npos) {
      char op = s[i++];
      uint32_t bits = 0;
      if (i < s.size() && std::string_view("ugo").find(s[i]) != std::string::npos) {
        // Copies the bits a class has by now; multiplying by 0111 spreads them over all three
        // places. In "u=rw,g=u", `from` is 6, `bits` becomes 0666, the mask for g leaves 0060, and
        // the result is 0660.
        uint32_t from = s[i] == 'u' ? (mode >> 6) & 7 : s[i] == 'g' ? (mode >> 3) & 7 : mode & 7;
        bits = from * 0111;
        ++i;
      } else {
        for (; i < s.size() && std::string_view("rwxXst").find(s[i]) != std::string::npos; ++i) {
          switch (s[i]) {
            case 'r':
              bits |= 0444;
              break;
            case 'w':
              bits |= 0222;
              break;
            case 'x':
              bits |= 0111;
              break;
            case 'X':
              // The mode starts at 0, so X adds something only after an earlier step gave execute
              // to someone: "u+x,g+X" gives 0110, "g+X" alone gives 0.
              bits |= (mode & 0111) ? 0111 : 0;
              break;
            case 's':
              bits |= 06000;
              break;
            case 't':
              bits |= 01000;
              break;
            default:
              break;
          }
        }
      }
      bits &= who;
      if (op == '+') mode |= bits;
      if (op == '-') mode &= ~bits;
      // Clears all that the classes own, special bits included, before setting the new bits; "u="
      // with nothing after it only clears.
      if (op == '=') mode = (mode & ~(who & 07777)) | bits;
    }
    if (i == s.size()) return mode;
    if (s[i] != ',') return std::nullopt;
    // Another clause must follow the comma: after "u+w," the next round finds empty text and
    // returns nullopt.
    s.remove_prefix(i + 1);
  }
}

// GNU find's default regular expressions are Emacs's: \( \) \| group and
// alternate, ( ) | { } are plain characters. Rewritten as POSIX extended.
std::string emacsToExtended(std::string_view re) {
  // For example, "a\|*b(c)" becomes "a|\*b\(c\)": the escaped bar turns into an operator, the star
  // after it has nothing to repeat and is quoted, and so are the plain parentheses.
  std::string out;
  bool atStart = true;  // where a '*', '+', '?' or '^' has no operand before it
  for (size_t i = 0; i < re.size(); ++i) {
    char c = re[i];
    bool start = atStart;
    atStart = false;
    if (c == '[') {  // a bracket expression is the same in both
      size_t j = i + 1;
      if (j < re.size() && re[j] == '^') ++j;
      // A ']' right after "[" or "[^" is a member of the set, not its end.
      if (j < re.size() && re[j] == ']') ++j;
      while (j < re.size() && re[j] != ']') {
        if (re[j] == '[' && j + 1 < re.size() &&
            std::string_view(":.=").find(re[j + 1]) != std::string::npos) {
          // Skips a class such as [:alpha:] whole, since its ']' does not end the outer bracket.
          // If nothing closes it, the rest is copied as it stands and regcomp judges it.
          size_t close = re.find(std::string{re[j + 1], ']'}, j + 2);
          j = close == std::string_view::npos ? re.size() : close + 2;
        } else {
          ++j;
        }
      }
      out.append(re.substr(i, j + 1 - i));
      i = j;
      continue;
    }
    if (c == '\\' && i + 1 < re.size()) {
      char n = re[++i];
      if (n == '(' || n == '|') atStart = true;
      if (n == '(' || n == ')' || n == '|') {
        out += n;
      } else {
        out += '\\';
        out += n;
      }
      continue;
    }
    if (c == '(' || c == ')' || c == '|' || c == '{' || c == '}') {
      out += '\\';
      out += c;
    } else if ((c == '*' || c == '+' || c == '?') && start) {
      out += '\\';
      out += c;
    } else if (c == '^' && !start) {
      out += "\\^";
    } else if (c == '$' && i + 1 < re.size() &&
               !(re[i + 1] == '\\' && i + 2 < re.size() &&
                 (re[i + 2] == ')' || re[i + 2] == '|'))) {
      // '$' is an anchor only at the end of the pattern or before \) or \|; elsewhere it is a
      // plain character, so "a$b" becomes "a\$b".
      out += "\\$";
    } else {
      out += c;
      // Nothing can be repeated right after the anchor, so the star in "^*a" is quoted too.
      if (c == '^') atStart = true;
    }
  }
  return out;
}

using Regex = std::shared_ptr<regex_t>;

// "posix-basic" takes neither branch, as basic syntax is what regcomp reads without REG_EXTENDED.
// REG_NOSUB must stay out of the flags, because wholeMatch needs the match's offsets.
Result<Regex> compileRegex(const std::string& flagName, const std::string& pattern,
                           const std::string& type, bool ignoreCase) {
  std::string source = pattern;
  int flags = ignoreCase ? REG_ICASE : 0;
  if (type == "emacs" || type == "findutils-default") {
    source = emacsToExtended(pattern);
    flags |= REG_EXTENDED;
  } else if (type == "posix-extended" || type == "posix-egrep" || type == "egrep") {
    flags |= REG_EXTENDED;
  }
  // Shared, since std::function copies its closure and a regex_t cannot be copied member by
  // member.
  Regex re(new regex_t, [](regex_t* r) {
    regfree(r);
    delete r;
  });
  if (int err = regcomp(re.get(), source.c_str(), flags); err != 0) {
    char why[256];
    regerror(err, re.get(), why, sizeof why);
    re.reset(new regex_t, [](regex_t* r) { delete r; });
    return Status::Invalid(flagName + ": '" + pattern + "': " + why);
  }
  return re;
}

// -regex matches the whole path, not a part of it.
bool wholeMatch(const regex_t& re, std::string_view s) {
  std::string text(s);
  regmatch_t m{};
  // regexec finds a match anywhere, so its bounds are compared with the text: "b" is found in
  // "/a/b" at offset 3 and refused. POSIX takes the longest of the leftmost matches, so "a|ab"
  // still covers "ab".
  return regexec(&re, text.c_str(), 1, &m, 0) == 0 && m.rm_so == 0 &&
         static_cast<size_t>(m.rm_eo) == text.size();
}

// Reads the words once, left to right, with pos_ as the cursor. Each level takes what belongs to
// it and leaves the first word that does not to its caller. Settings are written along the way, so
// they count only once run has succeeded.
class Parser {
 public:
  explicit Parser(std::span<const std::string> words) : words_(words) {}

  Status run(Settings& settings, NodePtr& root) {
    settings_ = &settings;
    if (words_.empty()) {
      root = printNode(false);
      return Status::Ok();
    }
    Result<NodePtr> e = parseList();
    if (!e.ok()) return std::move(e).status();
    if (pos_ < words_.size()) {
      if (words_[pos_] == ")") return Status::Invalid("unbalanced ')'");
      return Status::Invalid("unexpected '" + words_[pos_] + "'");
    }
    root = *e;
    if (!hasAction_) {
      // The whole expression becomes the left side, so "-name a -o -name b" prints what either
      // test matches. -prune does not set hasAction_: "-name x -prune" still prints x.
      root = std::make_shared<Binary>(Join::kAnd, root, printNode(false));
    }
    return Status::Ok();
  }

 private:
  bool atEnd() const { return pos_ >= words_.size(); }
  const std::string& peek() const { return words_[pos_]; }

  Result<NodePtr> parseList() {
    Result<NodePtr> left = parseOr();
    while (left.ok() && !atEnd() && peek() == ",") {
      ++pos_;
      Result<NodePtr> right = parseOr();
      if (!right.ok()) return right;
      left = NodePtr(std::make_shared<Binary>(Join::kComma, *left, *right));
    }
    return left;
  }

  // Both sides are read by parseAnd, so -a binds tighter: "-name a -o -name b -print" prints only
  // b.
  Result<NodePtr> parseOr() {
    Result<NodePtr> left = parseAnd();
    while (left.ok() && !atEnd() && (peek() == "-o" || peek() == "-or")) {
      std::string op = words_[pos_++];
      if (atEnd()) return Status::Invalid("'" + op + "' with nothing after it");
      Result<NodePtr> right = parseAnd();
      if (!right.ok()) return right;
      left = NodePtr(std::make_shared<Binary>(Join::kOr, *left, *right));
    }
    return left;
  }

  // Words that end a run of terms joined by -a. They are not consumed here: parseOr, parseList or
  // the open parenthesis in parseUnary takes them.
  static bool endsAnd(const std::string& w) {
    return w == "-o" || w == "-or" || w == ")" || w == ",";
  }

  Result<NodePtr> parseAnd() {
    if (!atEnd() && (endsAnd(peek()) || peek() == "-a" || peek() == "-and")) {
      return Status::Invalid("'" + peek() + "' with nothing before it");
    }
    Result<NodePtr> left = parseUnary();
    // Terms side by side are joined as if -a stood between them; one that is written must have a
    // term after it.
    while (left.ok() && !atEnd() && !endsAnd(peek())) {
      if (peek() == "-a" || peek() == "-and") {
        std::string op = words_[pos_++];
        if (atEnd() || endsAnd(peek()))
          return Status::Invalid("'" + op + "' with nothing after it");
      }
      Result<NodePtr> right = parseUnary();
      if (!right.ok()) return right;
      left = NodePtr(std::make_shared<Binary>(Join::kAnd, *left, *right));
    }
    return left;
  }

  Result<NodePtr> parseUnary() {
    if (atEnd()) return Status::Invalid("an expression is missing at the end");
    const std::string& w = peek();
    if (w == "!" || w == "-not") {
      ++pos_;
      if (atEnd()) return Status::Invalid("'" + w + "' with nothing after it");
      // Calling parseUnary rather than parseAnd binds the negation to the next term alone: "!
      // -name a -type f" means not a, and a file.
      Result<NodePtr> inner = parseUnary();
      if (!inner.ok()) return inner;
      return NodePtr(std::make_shared<Not>(*inner));
    }
    if (w == "(") {
      ++pos_;
      if (!atEnd() && peek() == ")") return Status::Invalid("empty parentheses '( )'");
      // Inside parentheses parsing starts again at the lowest level, so -o and the comma may stand
      // there. It stops at the ')', which is checked and taken here.
      Result<NodePtr> inner = parseList();
      if (!inner.ok()) return inner;
      if (atEnd() || peek() != ")") return Status::Invalid("'(' without its ')'");
      ++pos_;
      return inner;
    }
    if (w == ")") return Status::Invalid("unbalanced ')'");
    return parsePrimary();
  }

  Result<NodePtr> parsePrimary() {
    const std::string& word = words_[pos_++];
    if (!word.starts_with('-') || word.size() < 2) {
      return Status::Invalid("paths must come before the expression: '" + word + "'");
    }
    std::string_view name = std::string_view(word).substr(word.starts_with("--") ? 2 : 1);
    const Flag* flag = nullptr;
    // The command's flag table decides which predicates exist and which take a value. A name added
    // there also needs a branch in build or buildExtended, or it still ends as an unknown
    // predicate.
    for (const Flag& f : findCommand("find")->flags) {
      if (f.longName == name) flag = &f;
    }
    if (flag == nullptr) return Status::Invalid("unknown predicate '" + word + "'");
    std::string arg;
    if (!flag->valueName.empty()) {
      if (atEnd())
        return Status::Invalid("'" + word + "' needs a value (" + std::string(flag->valueName) +
                               ")");
      // The next word is the value whatever it looks like: "-name -o" looks for files called "-o".
      arg = words_[pos_++];
    }
    return build(std::string(name), word, arg);
  }

  NodePtr printNode(bool nul) {
    return test([nul](const Candidate& c, Evaluation& e) {
      e.out().name(c.path);
      // The length is given because "\0" read as a C string would be empty.
      e.out().text(nul ? std::string_view("\0", 1) : "\n");
      return true;
    });
  }

  NodePtr always() {
    return test([](const Candidate&, Evaluation&) { return true; });
  }

  Result<size_t> depthValue(const std::string& word, const std::string& arg) {
    std::optional<int64_t> n = parseCount(arg);
    if (!n) return Status::Invalid(word + " wants a number of levels, not '" + arg + "'");
    // The cap keeps the cast from wrapping where size_t is narrower than 64 bits.
    return static_cast<size_t>(std::min<int64_t>(*n, SIZE_MAX >> 1));
  }

  // Keeps the first such word, which Finder names when it refuses to start because the helper does
  // not report these facts.
  void needIds(const std::string& what) {
    if (settings_->firstNeedingIds.empty()) settings_->firstNeedingIds = what;
  }
  void needTargets(const std::string& what) {
    if (settings_->firstNeedingTargets.empty()) settings_->firstNeedingTargets = what;
  }

  Result<NodePtr> glob(const std::string& arg, bool onPath, int flags) {
    return test([arg, onPath, flags](const Candidate& c, Evaluation&) {
      std::string s(onPath ? c.path : c.name);
      // Neither FNM_PATHNAME nor FNM_PERIOD is set, so '*' also matches slashes and leading dots:
      // "/a*c" matches "/a/b/c".
      return fnmatch(arg.c_str(), s.c_str(), flags) == 0;
    });
  }

  // Whether the primary `name` reads nothing of a path but its name and
  // whether it is a file, a directory, a link or something else.
  static bool readsOnlyNamesAndKinds(const std::string& name, const std::string& arg) {
    // A primary left out of this list only costs a full listing; one wrongly put in would be
    // judged on facts that were not asked for. "-type f,d" passes, "-type b" does not.
    static constexpr std::string_view kNamesOnly[] = {
        "print", "print0",    "quit",  "prune",      "maxdepth", "mindepth",
        "depth", "regextype", "true",  "false",      "name",     "iname",
        "path",  "wholename", "ipath", "iwholename", "regex",    "iregex"};
    if (name == "type") return arg.find_first_not_of("fdlo,") == std::string::npos;
    return std::find(std::begin(kNamesOnly), std::end(kNamesOnly), name) != std::end(kNamesOnly);
  }

  Result<NodePtr> build(const std::string& name, const std::string& word, const std::string& arg) {
    // One primary that reads more is enough to make the walk ask for full entries everywhere.
    if (!readsOnlyNamesAndKinds(name, arg)) settings_->namesSuffice = false;
    // Actions, which replace the implicit -print.
    if (name == "print" || name == "print0") {
      hasAction_ = true;
      return printNode(name == "print0");
    }
    if (name == "json") {
      hasAction_ = true;
      settings_->json = true;
      // Unlike needTargets, this only asks for link targets where the helper can read them; -json
      // and -ls still run without.
      settings_->showsTargets = true;
      return test([](const Candidate& c, Evaluation& e) {
        static const std::optional<std::string> kNone;
        writeJsonEntry(e.out(), c.path, c.name, *c.meta,
                       c.extended != nullptr ? c.extended->linkTarget : kNone);
        return true;
      });
    }
    if (name == "ls") {
      hasAction_ = true;
      settings_->showsTargets = true;
      return test([](const Candidate& c, Evaluation& e) {
        writeLsLine(c, e.out(), e.now());
        return true;
      });
    }
    if (name == "printf") {
      hasAction_ = true;
      Result<PrintfFormat> f = PrintfFormat::parse(arg);
      if (!f.ok()) return std::move(f).status();
      if (!f->firstNeedingIds().empty()) needIds(f->firstNeedingIds());
      if (!f->firstNeedingTarget().empty()) needTargets(f->firstNeedingTarget());
      // Shared, so that copies of the closure use one parsed format.
      auto format = std::make_shared<PrintfFormat>(std::move(*f));
      return test([format](const Candidate& c, Evaluation& e) {
        format->write(c, e.out());
        return true;
      });
    }
    if (name == "quit") {
      hasAction_ = true;
      return test([](const Candidate&, Evaluation& e) {
        // Binary skips what is left of the expression, and Finder ends the walk after this path.
        e.quit = true;
        return true;
      });
    }
    if (name == "prune") {
      return test([](const Candidate&, Evaluation& e) {
        // Finder ignores this with -depth, where the directory's contents were walked before it is
        // judged.
        e.pruned = true;
        return true;
      });
    }
    // Options: they hold for the whole walk wherever they stand.
    if (name == "maxdepth" || name == "mindepth") {
      // Set while parsing, so it holds even in a branch that is never evaluated, and the last of
      // several wins. In the tree the option is simply true.
      Result<size_t> n = depthValue(word, arg);
      if (!n.ok()) return std::move(n).status();
      (name == "maxdepth" ? settings_->maxDepth : settings_->minDepth) = *n;
      return always();
    }
    if (name == "depth") {
      settings_->depthFirst = true;
      return always();
    }
    if (name == "xdev" || name == "mount") {
      settings_->oneFileSystem = true;
      return always();
    }
    if (name == "regextype") {
      const std::string_view known[] = {"emacs",          "findutils-default", "posix-basic",
                                        "posix-extended", "posix-egrep",       "egrep"};
      if (std::find(std::begin(known), std::end(known), arg) == std::end(known)) {
        return Status::Invalid(
            "-regextype wants emacs, posix-basic, posix-extended or "
            "posix-egrep, not '" +
            arg + "'");
      }
      // Read when a -regex is compiled, so it affects only those that come after it.
      regexType_ = arg;
      return always();
    }
    if (name == "true" || name == "false") {
      bool value = name == "true";
      return test([value](const Candidate&, Evaluation&) { return value; });
    }
    // Tests of names and paths.
    if (name == "name") return glob(arg, false, 0);
    if (name == "iname") return glob(arg, false, FNM_CASEFOLD);
    if (name == "path" || name == "wholename") return glob(arg, true, 0);
    if (name == "ipath" || name == "iwholename") return glob(arg, true, FNM_CASEFOLD);
    if (name == "regex" || name == "iregex") {
      Result<Regex> re = compileRegex(word, arg, regexType_, name == "iregex");
      if (!re.ok()) return std::move(re).status();
      return test([re = *re](const Candidate& c, Evaluation&) { return wholeMatch(*re, c.path); });
    }
    if (name == "type") {
      std::string letters;
      // Letters stand at even positions and commas at odd ones: "f,d" gives "fd", while "fd" and
      // "f," are refused.
      for (size_t i = 0; i < arg.size(); i += 2) {
        if (std::string_view("fdlbcpso").find(arg[i]) == std::string::npos ||
            (i + 1 < arg.size() && arg[i + 1] != ',') || arg.ends_with(',')) {
          return Status::Invalid(
              "-type wants letters of f, d, l, b, c, p, s (o: any other "
              "kind), separated by commas, not '" +
              arg + "'");
        }
        letters += arg[i];
      }
      if (letters.empty()) return Status::Invalid("-type wants a letter");
      return test([letters](const Candidate& c, Evaluation&) {
        for (char l : letters) {
          if (hasType(c.meta->Mode, l)) return true;
        }
        return false;
      });
    }
    if (name == "size") {
      std::string_view s = arg;
      int64_t unit = 512;
      const std::pair<char, int64_t> units[] = {{'c', 1},    {'w', 2},       {'b', 512},
                                                {'k', 1024}, {'M', 1 << 20}, {'G', 1 << 30}};
      for (auto [letter, size] : units) {
        if (!s.empty() && s.back() == letter) {
          unit = size;
          s.remove_suffix(1);
          break;
        }
      }
      std::optional<Bound> b = parseBound(s);
      if (!b)
        return Status::Invalid("-size wants [+-]N with a unit of c, w, b, k, M or G, not '" + arg +
                               "'");
      return test([b = *b, unit](const Candidate& c, Evaluation&) {
        // The size is rounded up before it is compared: "+10k" matches from 10241 bytes, which
        // make 11 units, and "-1M" only empty files, since a single byte already makes one unit.
        return b.matches(unitsOf(c.meta->Size, unit));
      });
    }
    if (name == "empty") {
      // Makes Finder list a judged directory before evaluating it, even at the depth limit. Where
      // the listing failed, emptyDirectory has no value and the test is false.
      settings_->needsEmpty = true;
      return test([](const Candidate& c, Evaluation&) {
        if (isRegular(c.meta->Mode)) return c.meta->Size == 0;
        return (c.meta->Mode & modebit::kDirectory) && c.emptyDirectory.value_or(false);
      });
    }
    if (name == "mtime" || name == "mmin") {
      std::optional<Bound> b = parseBound(arg);
      if (!b) return Status::Invalid(word + " wants [+-]N, not '" + arg + "'");
      int64_t unit = (name == "mtime" ? 86400 : 60) * kNsPerSecond;
      return test([b = *b, unit](const Candidate& c, Evaluation& e) {
        // Whole units are compared, so "-mtime +1" starts at two full days: 47 hours make 1, 48
        // hours make 2.
        return b.matches(ageIn(e.now(), c.meta->MtimeNs, unit));
      });
    }
    if (name == "newermt" || name == "newer-than") {
      std::optional<int64_t> t = parseTime(arg);
      if (!t)
        return Status::Invalid(word + " wants YYYY-MM-DD[ HH:MM[:SS]] or @SECONDS, not '" + arg +
                               "'");
      return test([t = *t](const Candidate& c, Evaluation&) { return c.meta->MtimeNs > t; });
    }
    if (name == "newer") {
      if (!arg.starts_with('/')) {
        return Status::Invalid("-newer: '" + arg +
                               "' is not an absolute path; paths are absolute on the remote side");
      }
      // The test keeps a position, not a time, as the times are not known yet. Finder fetches them
      // before the walk in the order of `references`, so that order must not change.
      size_t index = settings_->references.size();
      settings_->references.push_back(arg);
      return test([index](const Candidate& c, Evaluation& e) {
        return c.meta->MtimeNs > e.reference(index);
      });
    }
    if (name == "perm") {
      std::string_view s = arg;
      char how = s.starts_with('-') || s.starts_with('/') ? s[0] : '=';
      if (how != '=') s.remove_prefix(1);
      std::optional<uint32_t> bits;
      // At most four octal digits, so the value fits in 07777; "00644" goes to the symbolic parser
      // and is refused.
      if (!s.empty() && s.find_first_not_of("01234567") == std::string_view::npos &&
          s.size() <= 4) {
        bits = static_cast<uint32_t>(std::stoul(std::string(s), nullptr, 8));
      } else {
        bits = parseSymbolicMode(s);
      }
      if (!bits) return Status::Invalid("-perm wants an octal or symbolic mode, not '" + arg + "'");
      return test([how, want = *bits](const Candidate& c, Evaluation&) {
        // With 022 wanted, a file of mode 0664 shares only 020: "/022" matches it, "-022" does
        // not. "/000" matches everything.
        uint32_t have = toStMode(c.meta->Mode) & 07777;
        if (how == '-') return (have & want) == want;
        if (how == '/') return want == 0 || (have & want) != 0;
        return have == want;
      });
    }
    return buildExtended(name, word, arg);
  }

  // Tests that read what only an extended session reports.
  Result<NodePtr> buildExtended(const std::string& name, const std::string& word,
                                const std::string& arg) {
    using Field = std::optional<uint64_t> (*)(const ExtendedFacts&);
    Field field = nullptr;
    if (name == "links") field = [](const ExtendedFacts& x) { return x.links; };
    if (name == "inum") field = [](const ExtendedFacts& x) { return x.inode; };
    // parseCount takes no sign, so -user and -group refuse "+5", which -uid and -gid accept as a
    // bound.
    if ((name == "user" || name == "group") && !parseCount(arg)) {
      return Status::Invalid(word + " wants a numeric " + (name == "user" ? "user" : "group") +
                             " id, not '" + arg + "': the served machine's names are not known");
    }
    if (name == "uid" || name == "user") {
      field = [](const ExtendedFacts& x) {
        return x.uid ? std::optional<uint64_t>(*x.uid) : std::nullopt;
      };
    }
    if (name == "gid" || name == "group") {
      field = [](const ExtendedFacts& x) {
        return x.gid ? std::optional<uint64_t>(*x.gid) : std::nullopt;
      };
    }
    if (field != nullptr) {
      needIds(word);
      std::optional<Bound> b = parseBound(arg);
      if (!b) return Status::Invalid(word + " wants [+-]N, not '" + arg + "'");
      return test([b = *b, field](const Candidate& c, Evaluation&) {
        // A fact the helper did not give makes the test false rather than counting as 0.
        std::optional<uint64_t> v = c.extended ? field(*c.extended) : std::nullopt;
        return v && b.matches(static_cast<int64_t>(*v));
      });
    }
    if (name == "lname" || name == "ilname") {
      needTargets(word);
      int flags = name == "ilname" ? FNM_CASEFOLD : 0;
      return test([arg, flags](const Candidate& c, Evaluation&) {
        // Other kinds of file, and links whose target could not be read, have no target and do not
        // match any pattern.
        if (c.extended == nullptr || !c.extended->linkTarget) return false;
        return fnmatch(arg.c_str(), c.extended->linkTarget->c_str(), flags) == 0;
      });
    }
    return Status::Invalid("unknown predicate '" + word + "'");
  }

  std::span<const std::string> words_;
  size_t pos_ = 0;
  Settings* settings_ = nullptr;
  bool hasAction_ = false;
  std::string regexType_ = "emacs";
};

}  // namespace

// Changes nothing outside the Expression it returns, so the same words can be parsed once to check
// them and again to run them.
Result<Expression> Expression::parse(std::span<const std::string> words) {
  Expression e;
  Parser parser(words);
  if (Status s = parser.run(e.settings_, e.root_); !s.ok()) return s;
  return e;
}

// The first word that can begin an expression ends the paths: "/a /b -name x" gives 2. A lone "-"
// counts as a path. Paths after that point reach parsePrimary, which refuses them.
size_t countPaths(std::span<const std::string> words) {
  size_t n = 0;
  while (n < words.size()) {
    const std::string& w = words[n];
    if ((w.starts_with('-') && w.size() > 1) || w == "(" || w == ")" || w == "!" || w == ",") break;
    ++n;
  }
  return n;
}

}  // namespace peekfs::cli::find
