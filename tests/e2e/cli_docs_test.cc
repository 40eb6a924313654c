// Every example command of docs/cli.md, run against a fixture tree: the
// transport options are dropped (the local helper stands in for the
// container or host) and every absolute remote path is taken under the
// fixture's root.
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

// The command lines of the code blocks: those that run peekfs.
std::vector<std::string> exampleCommands() {
  // If the document cannot be opened, the loop below never runs and the result is empty, which the
  // minimum count in EveryExampleRuns turns into a failure.
  std::ifstream in(std::string(PEEKFS_SOURCE_DIR) + "/docs/cli.md");
  std::vector<std::string> commands;
  std::string line;
  bool inBlock = false;
  while (std::getline(in, line)) {
    // A fence line only flips the state, so text after the backquotes, such as a language name, is
    // never taken for a command.
    if (line.starts_with("```")) {
      inBlock = !inBlock;
      continue;
    }
    if (!inBlock || line.find("[OPTIONS]") != std::string::npos) continue;
    // The prompt has to go before the next test, which looks for "peekfs " at the very start of
    // the line.
    if (line.starts_with("$ ")) line.erase(0, 2);
    if (line.starts_with("peekfs ") || line.find("| peekfs ") != std::string::npos) {
      commands.push_back(line);
    }
  }
  return commands;
}

TEST(CliDocsTest, EveryExampleRuns) {
  ScratchDir root;
  root.makeDir("etc");
  root.writeFile("etc/hosts", "127.0.0.1 localhost\n");
  root.writeFile("etc/hostname", "box\n");
  root.writeFile("etc/os-release", "ID=debian\n");
  root.writeFile("etc/app.conf", "a=1\n");
  root.writeFile("etc/app.yaml", "a: 1\n");
  root.makeDir("var");
  root.makeDir("var/log");
  std::string log;
  for (int i = 0; i < 100; ++i) log += "line " + std::to_string(i) + (i % 10 ? "\n" : " error\n");
  root.writeFile("var/log/syslog", log);
  root.makeDir("var/lib");
  root.makeDir("var/cache");
  root.writeFile("var/lib/data", std::string(4000, 'd'));
  root.makeDir("srv");
  root.writeFile("srv/index.html", "<html>\n");
  ScratchDir scripts;
  // The shell function shadows the command name in each example. A transport option with a value
  // drops two words, --upload drops one, and a word starting with '/' gets $ROOT in front: "--ssh
  // box ls /etc" runs as "ls $ROOT/etc". With pipefail, a failing peekfs on the left of a pipe
  // still fails the example.
  std::string wrapper = scripts.writeFile(
      "peekfs.sh",
      "set -o pipefail\n"
      "peekfs() {\n"
      "  local args=()\n"
      "  while (($#)); do\n"
      "    case $1 in\n"
      "      --via|--docker|--kubectl|--namespace|--kube-container|--ssh|--helper-path|--node|"
      "--env|--container) shift 2 ;;\n"
      "      --upload) shift ;;\n"
      "      /*) args+=(\"$ROOT$1\"); shift ;;\n"
      "      *) args+=(\"$1\"); shift ;;\n"
      "    esac\n"
      "  done\n"
      "  '" +
          std::string(kCli) +
          "' \"${args[@]}\"\n"
          "}\n");
  std::vector<std::string> commands = exampleCommands();
  EXPECT_GE(commands.size(), 10u);
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    std::string script =
        scripts.writeFile("example.sh", "source '" + wrapper + "'\n" + command + "\n");
    // Running inside the scratch directory keeps files that an example writes to a relative path
    // out of the caller's directory.
    std::string run = "cd '" + scripts.path() + "' && ROOT='" + root.path() + "' bash '" + script +
                      "' >/dev/null 2>'" + scripts.at("err") + "'";
    int status = ::system(run.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "exit " << WEXITSTATUS(status) << ": " << readLocalFile(scripts.at("err"));
  }
}

}  // namespace
}  // namespace peekfs::e2e
