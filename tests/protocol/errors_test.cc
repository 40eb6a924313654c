/*
 * Checks for the eight known error names that the text parses back to the name and that both give
 * the same errno number, and that other texts yield no name and the number EIO.
 */
#include "protocol/errors.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace peekfs {
namespace {

TEST(ErrorNames, TextParseAndErrnoAgreeForEveryName) {
  struct Case {
    ErrorName name;
    std::string_view text;
    int number;
  };
  const Case cases[] = {
      {ErrorName::kEACCES, "EACCES", EACCES},    {ErrorName::kEIO, "EIO", EIO},
      {ErrorName::kEISDIR, "EISDIR", EISDIR},    {ErrorName::kENOENT, "ENOENT", ENOENT},
      {ErrorName::kENOTDIR, "ENOTDIR", ENOTDIR}, {ErrorName::kELOOP, "ELOOP", ELOOP},
      {ErrorName::kEPROTO, "EPROTO", EPROTO},    {ErrorName::kESTALE, "ESTALE", ESTALE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorNameText(c.name), c.text);
    EXPECT_EQ(parseErrorName(c.text), c.name) << c.text;
    EXPECT_EQ(errnoValue(c.name), c.number) << c.text;
    EXPECT_EQ(errnoValue(c.text), c.number) << c.text;
  }
}

TEST(ErrorNames, OtherTextsAreNotNamesAndMapToEio) {
  // Matching is exact: lower case, a trailing space and a mere prefix fail, and so do real errno
  // names such as ENOSPC that are not among the eight.
  for (std::string_view text : {"", "eio", "EIO ", "ENOSPC", "EPERM", "E"}) {
    EXPECT_FALSE(parseErrorName(text).has_value()) << text;
    EXPECT_EQ(errnoValue(text), EIO) << text;
  }
}

}  // namespace
}  // namespace peekfs
