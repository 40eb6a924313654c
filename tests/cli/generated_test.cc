// The completion script, the manual's command section and the docs' command
// table are written from the command table; the copies in the tree must be
// what it writes now. After changing the table, regenerate them with
//   peekfs completion bash > completion/peekfs.bash
// and paste 'peekfs completion man' / 'peekfs completion markdown' between
// the "commands: begin" and "commands: end" marks of man/peekfs.1 and
// docs/cli.md.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/cli/completion.h"
#include "client/cli/options.h"
#include "client/cli/usage.h"

namespace peekfs::cli {
namespace {

std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(PEEKFS_SOURCE_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines between the line holding `begin` and the one holding `end`.
std::string marked(const std::string& text, const std::string& begin, const std::string& end) {
  size_t b = text.find(begin);
  size_t e = text.find(end);
  if (b == std::string::npos || e == std::string::npos || e < b) return "(no marks)";
  b = text.find('\n', b) + 1;
  e = text.rfind('\n', e) + 1;
  return text.substr(b, e - b);
}

TEST(GeneratedTest, CopiesInTheTreeAreWhatTheTableWrites) {
  EXPECT_EQ(sourceFile("completion/peekfs.bash"), bashCompletion());
  EXPECT_EQ(marked(sourceFile("man/peekfs.1"), ".\\\" commands: begin", ".\\\" commands: end"),
            manCommands());
  EXPECT_EQ(marked(sourceFile("docs/cli.md"), "<!-- commands: begin", "<!-- commands: end"),
            markdownCommands());
}

// The global options that completion offers are the ones the parser takes
// and the help lists.
TEST(GeneratedTest, GlobalOptionsAreTheParsersAndTheHelps) {
  std::set<std::string> listed;
  for (const GlobalOption& g : globalOptions()) {
    listed.insert(std::string(g.name));
    std::vector<std::string> words = {"peekfs", std::string(g.name)};
    if (g.takesValue) words.push_back(g.name == "--timeout" ? "1" : "x");
    if (g.name != "--help" && g.name != "--version") words.push_back("ping");
    if (g.name == "--upload") words = {"peekfs", "--docker", "c", "--upload", "ping"};
    if (g.name == "--sidecar") words = {"peekfs", "--docker", "c", "--sidecar", "ping"};
    if (g.name == "--sidecar-image") {
      words = {"peekfs", "--docker", "c", "--sidecar", "--sidecar-image", "i", "ping"};
    }
    if (g.name == "--ssh-option") words = {"peekfs", "--ssh", "h", "--ssh-option", "-p2", "ping"};
    if (g.name == "--namespace" || g.name == "--kube-container") {
      words = {"peekfs", "--kubectl", "p", std::string(g.name), "x", "ping"};
    }
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    Options o;
    Status s = parseCommandLine(static_cast<int>(argv.size()), argv.data(), o);
    EXPECT_TRUE(s.ok()) << g.name << ": " << s.message();
  }
  std::set<std::string> inHelp;
  std::string help = helpText();
  std::regex option(R"(\n  (?:-h, )?(--[a-z-]+))");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it) {
    inHelp.insert((*it)[1]);
  }
  EXPECT_EQ(listed, inHelp);
}

}  // namespace
}  // namespace peekfs::cli
