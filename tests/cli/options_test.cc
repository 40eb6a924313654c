// The command line read against the command table, in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/cli/commands.h"
#include "client/cli/options.h"
#include "client/cli/usage.h"

namespace peekfs::cli {
namespace {

// Puts the program name first, as in a real argv. The pointers are taken only after that insert,
// which may move the strings, and they die with `words` on return. No null pointer ends the array,
// so the parser has to go by the count.
Status parse(std::vector<std::string> words, Options& options) {
  words.insert(words.begin(), "peekfs");
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(OptionsTest, CommandsFlagsAndOperands) {
  struct Case {
    std::vector<std::string> words;
    std::string command;
    std::vector<std::string> flags;  // the switches given, by long name
    std::vector<std::string> args;
  };
  // "-l0" is two switches in one word. After "--" words that look like flags are operands; before
  // the command, "--" ends only the global options, so "ping" is still read as the command.
  const Case cases[] = {
      {{"ls", "/a"}, "ls", {}, {"/a"}},
      {{"ls", "-l", "/a", "/b"}, "ls", {"long"}, {"/a", "/b"}},
      {{"ls", "/a", "--long"}, "ls", {"long"}, {"/a"}},  // flags may follow operands
      {{"ls", "-l0", "/a"}, "ls", {"long", "null"}, {"/a"}},
      {{"ls", "--null", "-l", "/a"}, "ls", {"long", "null"}, {"/a"}},
      {{"cat", "--", "-l", "--null"}, "cat", {}, {"-l", "--null"}},
      {{"get", "/remote", "-"}, "get", {}, {"/remote", "-"}},  // "-" is an operand
      {{"--via", "sh x", "--node=n1", "--timeout", "1.5", "cat", "/f"}, "cat", {}, {"/f"}},
      {{"--", "ping"}, "ping", {}, {}},
      {{"help", "ls"}, "help", {}, {"ls"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Options o;
    Status s = parse(c.words, o);
    ASSERT_TRUE(s.ok()) << s.message();
    // Must stop the test here, since the lines below dereference the pointer.
    ASSERT_NE(o.command, nullptr);
    EXPECT_EQ(o.command->name, c.command);
    // Goes through every flag the command has, so a switch that was set without being given fails
    // too.
    for (const Flag& f : o.command->flags) {
      bool want = std::find(c.flags.begin(), c.flags.end(), f.longName) != c.flags.end();
      EXPECT_EQ(o.flags.has(f.longName), want) << f.longName;
    }
    EXPECT_EQ(o.args, c.args);
  }
}

// Values are given both after "=" and as the next word, and one with spaces stays whole.
TEST(OptionsTest, GlobalOptionsFillTheRouteAndTimeout) {
  Options o;
  ASSERT_TRUE(parse({"--via=docker exec -i c h", "--node", "n", "--env=e", "--container", "c",
                     "--timeout=0.25", "ping"},
                    o)
                  .ok());
  EXPECT_EQ(o.via, "docker exec -i c h");
  EXPECT_EQ(o.route.Node, "n");
  EXPECT_EQ(o.route.Environment, "e");
  EXPECT_EQ(o.route.Container, "c");
  // No option here sets the target; this is its default.
  EXPECT_EQ(o.route.Target, "docker");
  // The count is in milliseconds: 0.25 seconds is 250.
  EXPECT_EQ(o.timeout.count(), 250);
}

// Each kind of target fills a different part: --docker the container, --ssh the node, --kubectl
// the container from the pod and the environment from the namespace, or "default".
TEST(OptionsTest, TargetsFillTheRouteUnlessItIsGiven) {
  struct Case {
    std::vector<std::string> words;
    std::string node, environment, container;
  };
  // An explicit option wins wherever it stands: --container comes after --docker here, while
  // --node comes before --ssh.
  const Case cases[] = {
      {{"--docker", "web"}, "local", "local", "web"},
      {{"--docker", "web", "--container", "other"}, "local", "local", "other"},
      {{"--kubectl", "api-0"}, "local", "default", "api-0"},
      {{"--kubectl", "api-0", "--namespace", "prod", "--kube-container", "app"},
       "local",
       "prod",
       "app"},
      {{"--ssh", "db1"}, "db1", "local", "local"},
      {{"--node", "n", "--ssh", "db1"}, "n", "local", "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Options o;
    std::vector<std::string> words = c.words;
    // A line without a command is a usage error, so each case gets one that takes no operands.
    words.push_back("ping");
    ASSERT_TRUE(parse(words, o).ok());
    EXPECT_EQ(o.route.Node, c.node);
    EXPECT_EQ(o.route.Environment, c.environment);
    EXPECT_EQ(o.route.Container, c.container);
    EXPECT_EQ(o.route.Target, "docker");
  }
}

TEST(OptionsTest, HelpAndVersionNeedNoCommand) {
  struct Case {
    std::vector<std::string> words;
    bool help, version, commandHelp;
  };
  // Global help wins before the command name is looked up, so "bogus" does no harm. After a
  // command, the same option sets commandHelp and leaves help false.
  const Case cases[] = {
      {{"--help"}, true, false, false},    {{"-h", "bogus"}, true, false, false},
      {{"--version"}, false, true, false}, {{"ls", "--help"}, false, false, true},
      {{"get", "-h"}, false, false, true},  // operands are not checked then
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Options o;
    ASSERT_TRUE(parse(c.words, o).ok());
    EXPECT_EQ(o.help, c.help);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.commandHelp, c.commandHelp);
  }
}

// Covers both stages of parsing: errors up to the command's name leave the command null, and later
// ones keep it and start the message with its name.
TEST(OptionsTest, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
    const char* command;  // recognised command, for the hint
  };
  // "0" is a number but not a positive one, and "soon" is no number; both get the same message. In
  // "-lx" the l is valid, so only the x is named.
  const Case cases[] = {
      {{}, "no command given", nullptr},
      {{"frobnicate"}, "unknown command 'frobnicate'", nullptr},
      {{"--bogus", "ls", "/"}, "unknown option '--bogus'", nullptr},
      {{"--via"}, "option --via needs a value", nullptr},
      {{"--timeout", "0", "ls", "/"},
       "--timeout wants a positive number of seconds, not '0'",
       nullptr},
      {{"--timeout", "soon", "ls", "/"},
       "--timeout wants a positive number of seconds, not 'soon'",
       nullptr},
      {{"ls", "-x", "/"}, "ls: unknown option '-x'", "ls"},
      {{"ls", "-lx", "/"}, "ls: unknown option '-x'", "ls"},
      {{"ls", "--long=yes", "/"}, "ls: option '--long' takes no value", "ls"},
      {{"ls", "--bogus", "/"}, "ls: unknown option '--bogus'", "ls"},
      {{"cat"}, "cat: missing operand (PATH...)", "cat"},
      {{"get"}, "get: missing operand (REMOTE... [LOCAL])", "get"},
      {{"help", "ls", "cat"}, "help: extra operand 'cat'", "help"},
      {{"ping", "/"}, "ping: extra operand '/'", "ping"},
      {{"cat", "-l", "/f"}, "cat: unknown option '-l'", "cat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Options o;
    Status s = parse(c.words, o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.message);
    if (c.command == nullptr) {
      EXPECT_EQ(o.command, nullptr);
    } else {
      // The command must be set even though parsing failed, or the hint could not name it.
      ASSERT_NE(o.command, nullptr);
      EXPECT_EQ(o.command->name, c.command);
    }
  }
}

// A table with a flag that takes a value, and find's one-dash long options.
TEST(OptionsTest, FlagsWithValuesAndOneDashLongNames) {
  // The NUL in the second entry means that the flag has no short letter. The third field names the
  // value the flag takes.
  constexpr Flag kFlags[] = {{'d', "depth", "N", "levels"}, {'\0', "name", "GLOB", "match"}};
  Command gnu{.name = "x", .flags = kFlags};
  // With singleDashLong, "-depth" is the long name as a whole; otherwise it would read as -d with
  // the value "epth".
  Command findLike{.name = "x", .flags = kFlags, .singleDashLong = true};
  struct Case {
    const Command* command;
    std::vector<std::string> words;
    std::vector<std::string> depth, name, args;
  };
  // A repeated flag keeps all its values in the order given: "-d 3 --depth=4" yields 3, then 4.
  // The last case shows that short letters still work with one-dash long names.
  const Case cases[] = {
      {&gnu, {"-d3", "/a"}, {"3"}, {}, {"/a"}},
      {&gnu, {"-d", "3", "--depth=4", "--name", "*.c"}, {"3", "4"}, {"*.c"}, {}},
      {&findLike, {"/a", "-name", "*.h", "-depth", "2"}, {"2"}, {"*.h"}, {"/a"}},
      {&findLike, {"-d", "5"}, {"5"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Options parsed;
    // Bypasses the command table, so the words start after the command's name.
    Status s = parseCommandWords(*c.command, c.words, parsed);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(parsed.flags.values("depth"), c.depth);
    EXPECT_EQ(parsed.flags.values("name"), c.name);
    EXPECT_EQ(parsed.args, c.args);
  }
  Options parsed;
  // The flag is the last word, so there is no next word to take as its value.
  EXPECT_EQ(parseCommandWords(gnu, {"--depth"}, parsed).message(),
            "x: option '--depth' needs a value");
}

TEST(OptionsTest, EveryCommandHasHelp) {
  std::string all = helpText();
  for (const Command& c : commandTable()) {
    SCOPED_TRACE(std::string(c.name));
    // The newline and two spaces tie the match to the start of a list entry, not to a mention in
    // running text.
    EXPECT_NE(all.find("\n  " + std::string(c.name)), std::string::npos);
    std::string own = commandHelpText(c);
    EXPECT_TRUE(own.starts_with("Usage: peekfs [OPTIONS] " + std::string(c.name))) << own;
    // The help has to show long names with the dashes that the parser accepts for this command.
    std::string dashes = c.singleDashLong ? "-" : "--";
    for (const Flag& f : c.flags)
      EXPECT_NE(own.find(" " + dashes + std::string(f.longName)), std::string::npos);
    // Exactly one of the two handlers must be set: the test fails if both are null or neither is.
    EXPECT_TRUE((c.run == nullptr) != (c.runLocal == nullptr));
  }
}

}  // namespace
}  // namespace peekfs::cli
