// Names and texts from the helper on their way to a terminal.
#include <gtest/gtest.h>

#include "client/lib/escape.h"

namespace peekfs::cli {
namespace {

using namespace std::string_literals;

// Control bytes leave the plain quotes for a $'...' piece: a, newline, b becomes 'a', $'\n' and
// 'b', which a shell joins into the same name. A lone apostrophe switches to double quotes, but
// not beside a "$", which would expand there.
TEST(EscapeTest, NamesAreQuotedLikeLsOnATerminal) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"ünïcödé-名前", "ünïcödé-名前"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "\"it's\""},
      {"$(rm -rf ~)'", "'$(rm -rf ~)'\\'''"},
      {"a\nb", "'a'$'\\n''b'"},
      {"a\rfake", "'a'$'\\r''fake'"},
      {"\x1b]0;title\x07", "$'\\033'']0;title'$'\\a'"},
      {"\x1b[2J", "$'\\033''[2J'"},
      {"nul\0byte"s, "'nul'$'\\000''byte'"},
      {"back\bspace\x7f", "'back'$'\\b''space'$'\\177'"},
      {"c1\xc2\x9b"
       "31m",
       "'c1'$'\\302\\233''31m'"},                             // CSI in its UTF-8 form
      {"bad\xff\xc3(", "'bad'$'\\377\\303''('"},              // invalid UTF-8
      {"\xed\xa0\x80", "$'\\355\\240\\200'"},                 // an encoded surrogate
      {"caf\xef\xbf\xbd", "caf\xef\xbf\xbd [inexact name]"},  // U+FFFD: not the real name
      {"a b\xef\xbf\xbd\n", "'a b\xef\xbf\xbd'$'\\n' [inexact name]"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the name, so a failure report does not send raw controls to the
    // terminal.
    EXPECT_EQ(client::quoteName(c.name), c.shown) << ::testing::PrintToString(c.name);
  }
}

// Unlike quoteName, this adds no quotes. A backslash in the text is therefore doubled, or a
// literal \n would look the same as an escaped newline.
TEST(EscapeTest, TextKeepsItsWordsAndLosesItsControls) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // U+009B is the two bytes C2 9B in UTF-8, shown in octal as \302\233.
  const Case cases[] = {
      {"lstat /x: no such file or directory", "lstat /x: no such file or directory"},
      {"line\nforged: ok", "line\\nforged: ok"},
      {"\x1b[2Jcleared", "\\033[2Jcleared"},
      {"C1 \xc2\x9b and \xff", "C1 \\302\\233 and \\377"},
      {"a\\n is not a newline", "a\\\\n is not a newline"},
      {"ENOENT\0"s, "ENOENT\\000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client::escapeText(c.text), c.shown) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace peekfs::cli
