/*
 * Checks the rules a request must pass before any file is touched, first by calling validateRoute
 * and validatePath directly, then by sending raw JSON bodies through the handlers. The handler
 * tests pin the order of the checks: decoding, then the route, then the path. Bodies that break
 * several rules at once show which error wins.
 */
#include "files/checks.h"

#include <gtest/gtest.h>

#include "file_fixture.h"
#include "files/operations.h"

namespace peekfs {
namespace {

using testing::expectError;

TEST(ValidateRoute, ServesOnlyAnExplicitDockerContainerRoute) {
  struct Case {
    routeRequest route;
    std::string_view message;  // empty: passes
  };
  const std::string_view needNode = "request requires explicit Node and Env";
  const std::string_view dockerOnly = "helper accepts only an explicit Docker container route";
  // Node and Environment are tested for emptiness before the target is looked at, so {"", "",
  // "Docker", ""} gives the needNode text. The target must equal "docker" exactly, so neither
  // "Docker" nor "docker " passes. Nothing is trimmed: a single space counts as a value.
  const Case cases[] = {
      {{"n", "e", "docker", "c"}, ""},         {{"", "e", "docker", "c"}, needNode},
      {{"n", "", "docker", "c"}, needNode},    {{"", "", "Docker", ""}, needNode},
      {{"n", "e", "Docker", "c"}, dockerOnly}, {{"n", "e", "docker ", "c"}, dockerOnly},
      {{"n", "e", "k8s", "c"}, dockerOnly},    {{"n", "e", "docker", ""}, dockerOnly},
      {{" ", " ", "docker", " "}, ""},
  };
  for (const Case& c : cases) {
    Status status = validateRoute(c.route);
    EXPECT_EQ(status.ok() ? "" : status.message(), c.message)
        << c.route.Node << "|" << c.route.Environment << "|" << c.route.Target << "|"
        << c.route.Container;
  }
}

TEST(ValidatePath, WantsANonEmptyNulFreeAbsolutePath) {
  using namespace std::string_view_literals;
  const std::string_view good[] = {"/", "/etc/../etc//passwd/", "//x", "/a b/\xff"};
  // The sv suffix keeps the bytes after a NUL. Without it "/a\0b" would shrink to "/a", which is a
  // valid path, and the case would test nothing.
  const std::string_view bad[] = {"", "etc", "./x", " /x", "/a\0b"sv, "\0/"sv};
  for (std::string_view p : good) EXPECT_TRUE(validatePath(p).ok()) << p;
  for (std::string_view p : bad) {
    Status status = validatePath(p);
    EXPECT_FALSE(status.ok()) << p;
    EXPECT_EQ(status.message(), "path must be a non-empty NUL-free absolute path");
  }
}

struct HandlerCase {
  const char* name;
  Reply (*handler)(std::string_view, HandleTable&);
  // The members after the route that make an otherwise valid request whose
  // only fault is the path (or, for READ and CLOSE, the unknown handle).
  std::string tail;
};

class EveryHandler : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(EveryHandler, AnswersTheFirstFailingCheck) {
  const HandlerCase& h = GetParam();
  HandleTable handles;
  auto call = [&](const std::string& body) { return h.handler(body, handles); };
  const std::string route = testing::routeMembersJson();
  const std::string badTarget = R"("node":"n","environment":"e","target":"DOCKER","container":"c")";

  // The body is decoded before anything else is looked at.
  expectError(call(""), "EIO", "unexpected end of JSON input");
  // The route is good but the path or handle in the tail is not, so the trailing 'x' must be
  // reported ahead of it.
  expectError(call("{" + route + "," + h.tail + "}x"), "EIO",
              "invalid character 'x' after top-level value");
  expectError(call("{" + badTarget + "," + h.tail + ",}"), "EIO",
              "invalid character '}' looking for beginning of object key string");
  // Then the route, whatever else is wrong.
  expectError(call("null"), "EACCES", "request requires explicit Node and Env");
  // Now the JSON is sound, and both the target and the tail are at fault; the route error must
  // win.
  expectError(call("{" + badTarget + "," + h.tail + "}"), "EACCES",
              "helper accepts only an explicit Docker container route");
  // Three route members are bad here and the path is left out altogether, yet the empty node
  // decides the message.
  expectError(call(R"({"node":"","environment":"e","target":"x","container":""})"), "EACCES",
              "request requires explicit Node and Env");
}

// No handle is ever opened in the test's table, so handle 7 is unknown to read and close. The list
// case puts a good path before the bad one. The lambda turns the case name into the test suffix,
// which googletest requires to be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, EveryHandler,
    ::testing::Values(HandlerCase{"open", &testing::runOpen, R"("path":"rel")"},
                      HandlerCase{"stat", &testing::runStat, R"("path":"")"},
                      HandlerCase{"list", &testing::runList, R"("paths":["/","x"])"},
                      HandlerCase{"read", &testing::runRead, R"("handle":7,"offset":0,"length":0)"},
                      HandlerCase{"close", &testing::runClose, R"("handle":7)"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PathRule, IsCheckedByOpenStatAndListAfterTheRoute) {
  HandleTable handles;
  const std::string badPath = "path must be a non-empty NUL-free absolute path";
  const std::string route = testing::routeMembersJson();
  for (std::string path : {R"("")", R"("etc/passwd")", R"("/etc\u0000/passwd")"}) {
    std::string one = "{" + route + R"(,"path":)" + path + "}";
    expectError(testing::runOpen(one, handles), "EIO", badPath);
    expectError(testing::runStat(one, handles), "EIO", badPath);
    // One bad path fails the whole LIST, although "/" before it is valid.
    expectError(testing::runList("{" + route + R"(,"paths":["/",)" + path + "]}", handles), "EIO",
                badPath);
  }
  // ".." segments reach the file system unchanged.
  auto record = testing::controlRecord<statReply>(
      testing::runStat(testing::pathBody("/tmp/../tmp/."), handles), opcode::kStatReply);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Type, "directory");
}

TEST(ReplyBody, EscapesThePathItEchoes) {
  // The JSON writer is shared; this checks that LIST echoes the path as requested.
  HandleTable handles;
  testing::ScratchDir dir;
  std::string odd = dir.makeDir("a&b<c>");
  Reply reply = testing::runList(testing::listBody({odd}), handles);
  const auto* control = std::get_if<ControlReply>(&reply);
  ASSERT_NE(control, nullptr);
  EXPECT_NE(control->Json.find(R"("path":")" + dir.path() + R"(/a\u0026b\u003cc\u003e")"),
            std::string::npos)
      << control->Json;
}

}  // namespace
}  // namespace peekfs
