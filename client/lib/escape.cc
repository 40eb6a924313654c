#include "client/lib/escape.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>

namespace peekfs::client {
namespace {

// One piece of a name: a character, or one byte that cannot be shown.
struct Piece {
  size_t length = 1;         // bytes
  bool control = false;      // shown escaped: C0, DEL, C1, or an invalid byte
  bool replacement = false;  // U+FFFD
};

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t lead = b(0);
  size_t n = lead < 0x80             ? 1
             : (lead & 0xE0) == 0xC0 ? 2
             : (lead & 0xF0) == 0xE0 ? 3
             : (lead & 0xF8) == 0xF0 ? 4
                                     : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? lead : lead & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

Piece pieceAt(std::string_view s, size_t i) {
  uint32_t cp = 0;
  size_t n = utf8Length(s, i, cp);
  if (n == 0) return {1, true, false};
  bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
  // A control character is escaped byte by byte (a C1 character is two bytes).
  return {control ? 1 : n, control, cp == 0xFFFD};
}

// "\n", "\t", ... for the usual ones; three octal digits for the rest.
void appendEscape(std::string& out, uint8_t byte) {
  static constexpr std::string_view kNamed = "a\ab\bt\tn\nv\vf\fr\r";
  for (size_t k = 0; k + 1 < kNamed.size(); k += 2) {
    if (static_cast<uint8_t>(kNamed[k + 1]) == byte) {
      out += '\\';
      out += kNamed[k];
      return;
    }
  }
  out += '\\';
  out += static_cast<char>('0' + ((byte >> 6) & 7));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

bool isShellSpecial(char c) {
  return strchr(" !\"#$&'()*;<=>?[\\]^`{|}~", c) != nullptr;
}

}  // namespace

std::string quoteName(std::string_view name) {
  bool control = false, special = name.empty(), inexact = false;
  for (size_t i = 0; i < name.size();) {
    Piece p = pieceAt(name, i);
    control |= p.control;
    inexact |= p.replacement;
    special |= p.length == 1 && !p.control && isShellSpecial(name[i]);
    i += p.length;
  }
  std::string out;
  if (!control && !special) {
    out = name;
  } else if (!control && name.find_first_of("'") != std::string_view::npos &&
             name.find_first_of("\"$`\\!") == std::string_view::npos) {
    out = "\"" + std::string(name) + "\"";  // it's -> "it's", as ls shows it
  } else {
    // Runs of plain characters in '...', runs of control bytes in $'...'.
    bool inPlain = false, inEscape = false;
    for (size_t i = 0; i < name.size();) {
      Piece p = pieceAt(name, i);
      if (p.control) {
        if (inPlain) out += '\'';
        if (!inEscape) out += "$'";
        inPlain = false;
        inEscape = true;
        appendEscape(out, static_cast<uint8_t>(name[i]));
      } else {
        if (inEscape) out += '\'';
        if (!inPlain) out += '\'';
        inEscape = false;
        inPlain = true;
        if (name[i] == '\'') {
          out += "'\\''";
        } else {
          out.append(name.substr(i, p.length));
        }
      }
      i += p.length;
    }
    if (inPlain || inEscape) out += '\'';
    if (name.empty()) out = "''";
  }
  if (inexact) out += kInexactMark;
  return out;
}

std::string escapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Piece p = pieceAt(text, i);
    if (p.control) {
      appendEscape(out, static_cast<uint8_t>(text[i]));
    } else if (text[i] == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(i, p.length));
    }
    i += p.length;
  }
  return out;
}

bool isTerminal(int fd) {
  return isatty(fd) == 1;
}

bool isSmartTerminal(int fd) {
  const char* term = getenv("TERM");
  return isTerminal(fd) && term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0;
}

}  // namespace peekfs::client
