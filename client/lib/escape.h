// Everything that came from the helper (names, types, error messages) is
// untrusted: a name can hold escape sequences that retitle or clear a
// terminal, carriage returns that overwrite a line, newlines that forge one.
// Output to a terminal and every line on standard error go through here.
//
// Names are quoted the way `ls` quotes them on a terminal: a name that needs
// no quoting is shown as it is; a name with blanks or shell characters is put
// in single quotes; control characters (C0, DEL, C1) and bytes that are not
// valid UTF-8 are written as $'\n' or $'\033' between the quoted parts, so
// that the result can be pasted into a shell. A name holding U+FFFD, the
// character the helper sends for bytes it could not carry, is followed by
// kInexactMark: it is not the name on the remote side.
#pragma once

#include <string>
#include <string_view>

namespace peekfs::client {

inline constexpr std::string_view kInexactMark = " [inexact name]";

// `name` quoted for a terminal, as above.
std::string quoteName(std::string_view name);
// Free text (a message, a type) with control characters, invalid bytes and
// the backslash written as backslash escapes ("\n", "\033", "\\"); no quotes.
std::string escapeText(std::string_view text);

// True when `fd` is a terminal: what reaches it is escaped.
bool isTerminal(int fd);
// True when `fd` is a terminal that can draw (TERM set and not "dumb"):
// progress bars and other cursor tricks.
bool isSmartTerminal(int fd);

}  // namespace peekfs::client
