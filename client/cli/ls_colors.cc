/*
 * Chooses and applies terminal colours for listed names. The constructor loads the built-in codes
 * and lays the LS_COLORS-style setting over them: two-letter keys go to keys_, `*` patterns to
 * suffixes_. For each name, paint asks code for the entry's colour, from its mode bits first and
 * its suffix last, and wraps the text in the sequences. An empty code means no colour, and
 * started_ makes the first coloured name carry an extra reset.
 */
#include "client/cli/ls_colors.h"

#include <algorithm>
#include <cctype>

#include "protocol/mode.h"

namespace peekfs::cli {
namespace {

// ls's colours when LS_COLORS does not say otherwise.
constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
    {"lc", "\033["}, {"rc", "m"},     {"rs", "0"},     {"di", "01;34"},
    {"ln", "01;36"}, {"pi", "33"},    {"so", "01;35"}, {"bd", "01;33"},
    {"cd", "01;33"}, {"ex", "01;32"}, {"do", "01;35"}, {"su", "37;41"},
    {"sg", "30;43"}, {"st", "37;44"}, {"ow", "34;42"}, {"tw", "30;42"},
};

// The escapes of LS_COLORS values: \e, \a, \n ..., \NNN, \xHH and ^X.
std::string unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // Keeping the low five bits gives the control character: ^[ is 0x5B & 0x1F = 0x1B, escape. ^?
    // is DEL, and a final ^ stands for itself.
    if (c == '^' && i + 1 < v.size()) {
      char n = v[++i];
      out += n == '?' ? '\177' : static_cast<char>(n & 0x1f);
      continue;
    }
    if (c != '\\' || i + 1 >= v.size()) {
      out += c;
      continue;
    }
    char n = v[++i];
    if (n >= '0' && n <= '7') {
      int value = 0;
      size_t j = i;
      // Takes up to three octal digits, the first being n itself: \033 gives 3 * 8 + 3 = 27.
      for (; j < v.size() && j < i + 3 && v[j] >= '0' && v[j] <= '7'; ++j)
        value = value * 8 + (v[j] - '0');
      out += static_cast<char>(value);
      // Stops on the last digit, as the outer loop's ++i moves past it.
      i = j - 1;
      continue;
    }
    if (n == 'x') {
      int value = 0;
      size_t j = i + 1;
      for (; j < v.size() && j < i + 3 && isxdigit(static_cast<unsigned char>(v[j])); ++j) {
        // Or-ing 0x20 lowercases a letter, so B and b both give 11, and \x1B is 1 * 16 + 11 = 27.
        value = value * 16 +
                (isdigit(static_cast<unsigned char>(v[j])) ? v[j] - '0' : (v[j] | 0x20) - 'a' + 10);
      }
      out += static_cast<char>(value);
      i = j - 1;
      continue;
    }
    switch (n) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'e':
        out += '\033';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '?':
        out += '\177';
        break;
      case '_':
        out += ' ';
        break;
      // An unlisted character stands for itself, so an escaped backslash or caret loses its
      // special meaning.
      default:
        out += n;
        break;
    }
  }
  return out;
}

// code returns references, so a missing key needs an empty string that outlives the call.
const std::string kNone;

}  // namespace

// Accepts the same words as colorWanted, so the two lists must change together.
bool isColorWhen(std::string_view when) {
  for (std::string_view w :
       {"always", "yes", "force", "never", "no", "none", "auto", "tty", "if-tty"}) {
    if (when == w) return true;
  }
  return false;
}

// No word at all means always; an unknown word gives nullopt, leaving the caller to decide.
std::optional<bool> colorWanted(std::optional<std::string_view> when, bool toTerminal) {
  if (!when || *when == "always" || *when == "yes" || *when == "force") return true;
  if (*when == "never" || *when == "no" || *when == "none") return false;
  if (*when == "auto" || *when == "tty" || *when == "if-tty") return toTerminal;
  return std::nullopt;
}

LsColors::LsColors(std::string_view setting) {
  for (auto [key, value] : kDefaults) keys_.emplace(std::string(key), std::string(value));
  while (!setting.empty()) {
    std::string_view item = setting.substr(0, setting.find(':'));
    // The extra 1 skips the colon, and min covers the last item, which may have none. From
    // "di=34:*.gz=31" the first pass removes 6 characters.
    setting.remove_prefix(std::min(setting.size(), item.size() + 1));
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq);
    std::string value = unescape(item.substr(eq + 1));
    if (key.starts_with('*')) {
      suffixes_.emplace_back(unescape(key.substr(1)), std::move(value));
    } else {
      // An empty value replaces the default too: "ex=" switches off the colour for executables.
      keys_[std::string(key)] = std::move(value);
    }
  }
}

const std::string& LsColors::code(const listEntry& e, std::string_view name) const {
  auto key = [this](std::string_view k) -> const std::string& {
    auto it = keys_.find(k);
    return it == keys_.end() ? kNone : it->second;
  };
  uint32_t m = e.Mode;
  if (m & modebit::kDirectory) {
    bool sticky = m & modebit::kSticky;
    bool otherWritable = m & 0002;
    // Empty codes fall through to the next choice: a directory with mode 1777 tries tw, then ow,
    // then st, and ends at di.
    if (sticky && otherWritable && !key("tw").empty()) return key("tw");
    if (otherWritable && !key("ow").empty()) return key("ow");
    if (sticky && !key("st").empty()) return key("st");
    return key("di");
  }
  // "ln=target" colours a link as what it points to, which the helper does
  // not say: such a link gets the colour of a plain file.
  if (m & modebit::kSymlink) return key("ln") == "target" ? key("fi") : key("ln");
  if (m & modebit::kNamedPipe) return key("pi");
  if (m & modebit::kSocket) return key("so");
  if (m & modebit::kDevice) return key((m & modebit::kCharDevice) ? "cd" : "bd");
  if (!isRegular(m)) return key("or");
  if ((m & modebit::kSetuid) && !key("su").empty()) return key("su");
  if ((m & modebit::kSetgid) && !key("sg").empty()) return key("sg");
  // Comes before the suffixes, so an executable run.sh gets the ex colour even when *.sh has one.
  if ((m & 0111) && !key("ex").empty()) return key("ex");
  // The last pattern given for a suffix wins, as in ls.
  for (auto it = suffixes_.rbegin(); it != suffixes_.rend(); ++it) {
    if (name.ends_with(it->first)) return it->second;
  }
  // fi has no default, so a plain file stays uncoloured unless the setting names it.
  return key("fi");
}

// at() cannot throw for lc, rc and rs: the defaults insert them and nothing erases keys. By
// default "01;34" becomes ESC[01;34m.
std::string LsColors::sequence(std::string_view c) const {
  return keys_.at("lc") + std::string(c) + keys_.at("rc");
}

std::string LsColors::paint(const listEntry& entry, std::string_view shown) {
  // Matches suffixes against the entry's own name, because `shown` may carry quotes that would
  // hide the ending.
  const std::string& c = code(entry, entry.Name);
  if (c.empty()) return std::string(shown);
  std::string out;
  if (!started_) {
    out += sequence(keys_.at("rs"));
    started_ = true;
  }
  out += sequence(c);
  out += shown;
  // ec, when set, is the whole closing sequence and is written without lc and rc around it.
  auto end = keys_.find("ec");
  out += end != keys_.end() ? end->second : sequence(keys_.at("rs"));
  return out;
}

}  // namespace peekfs::cli
