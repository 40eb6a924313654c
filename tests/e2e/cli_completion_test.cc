// The bash completion in a real bash, with bash-completion loaded as a
// user's shell has it, asking the real helper for remote names.
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

class CliCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kBashCompletion, R_OK) != 0) GTEST_SKIP() << "bash-completion is not installed";
    dir_.writeFile("with space", "");
    dir_.writeFile(".hidden", "");
    dir_.writeFile("plain", "");
    dir_.makeDir("sub");
  }

  // What the completion function offers for `line` (the word under the
  // cursor is its last one), one "[reply]" per offer.
  std::string complete(const std::string& line) {
    std::string cli = kCli;
    std::string binDir = cli.substr(0, cli.rfind('/'));
    std::string script =
        scripts_.writeFile("complete.sh", "source " + std::string(kBashCompletion) +
                                              "\n"
                                              "source '" +
                                              std::string(PEEKFS_SOURCE_DIR) +
                                              "/completion/peekfs.bash'\n"
                                              "PATH='" +
                                              binDir +
                                              "':$PATH\n"
                                              "COMP_LINE=\"$1\"; COMP_POINT=${#COMP_LINE}\n"
                                              "read -ra COMP_WORDS <<<\"$COMP_LINE\"\n"
                                              "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
                                              "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                              "_peekfs\n"
                                              "printf '[%s]' \"${COMPREPLY[@]}\"\n");
    std::string command = "bash '" + script + "' '" + line + "' 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n = 0;
    while (p != nullptr && (n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p != nullptr) ::pclose(p);
    return out;
  }

  ScratchDir dir_;
  ScratchDir scripts_;  // apart from the tree that is completed
};

TEST_F(CliCompletionTest, CompletesCommandsOptionsAndRemoteNames) {
  std::string d = dir_.path();
  struct Case {
    std::string line;
    std::string offers;
  };
  const Case cases[] = {
      {"peekfs l", "[ls]"},
      {"peekfs --ve", "[--version]"},
      {"peekfs help ta", "[tail]"},
      // dot files once a '.' is typed; directories end in '/'; blanks quoted
      {"peekfs ls " + d + "/", "[" + d + "/plain ][" + d + "/sub/][" + d + "/with\\ space ]"},
      {"peekfs ls " + d + "/.", "[" + d + "/.hidden ]"},
      {"peekfs cat " + d + "/wi", "[" + d + "/with\\ space ]"},
      {"peekfs --timeout 5 tree " + d + "/s", "[" + d + "/sub/]"},
      {"peekfs find " + d + " -newer " + d + "/p", "[" + d + "/plain ]"},
      {"peekfs ls --color=n", "[--color=never]"},
      {"peekfs find / -pri", "[-print][-print0][-printf]"},
  };
  for (const Case& c : cases) EXPECT_EQ(complete(c.line), c.offers) << c.line;
}

// Every command offers its options, as the command table gives them.
TEST_F(CliCompletionTest, EveryCommandOffersItsOptions) {
  const std::vector<std::string> cases[] = {
      {"get",
       "[-r][--recursive][-p][--preserve][-n][--no-clobber][-L][--dereference][-q][--quiet][--"
       "help]"},
      {"tree",
       "[-a][--all][-L][--level][-d][--dirs-only][-s][--size][-h][--human-readable]"
       "[--json][--help]"},
      {"stat", "[--json][--help]"},
      {"cat", "[--offset][--length][--help]"},
      {"tail -",
       "[-n][--lines][-c][--bytes][-f][--follow][-s][--sleep-interval][-q][--quiet][-v]"
       "[--verbose][--help]"},
  };
  for (const auto& c : cases) {
    std::string word = c[0].find(' ') == std::string::npos ? c[0] + " -" : c[0];
    EXPECT_EQ(complete("peekfs " + word), c[1]) << c[0];
  }
}

}  // namespace
}  // namespace peekfs::e2e
