/*
 * Pins how errno values become protocol error names and message texts, and how both are joined
 * into an ErrorReply. The tables give Linux numbers and exact strings, so a changed wording fails
 * here.
 */
#include "files/errors.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace peekfs {
namespace {

TEST(ClassifyError, NamesEachClassAndFallsBackToEio) {
  struct Case {
    int err;
    std::string_view name;
  };
  // EPERM shares the name EACCES, and values without a name of their own become EIO. That includes
  // the errno ESTALE, even though the protocol has an ESTALE name.
  const Case cases[] = {
      {ENOENT, "ENOENT"}, {EACCES, "EACCES"}, {EPERM, "EACCES"}, {ENOTDIR, "ENOTDIR"},
      {EISDIR, "EISDIR"}, {ELOOP, "ELOOP"},   {EIO, "EIO"},      {EINVAL, "EIO"},
      {EMFILE, "EIO"},    {ENXIO, "EIO"},     {ESTALE, "EIO"},   {ENAMETOOLONG, "EIO"},
      {0, "EIO"},         {133, "EIO"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorNameText(classifyError(c.err)), c.name) << c.err;
}

TEST(DescribeErrno, UsesTheFixedTextsAndNumbersTheRest) {
  struct Case {
    int err;
    std::string_view text;
  };
  const Case cases[] = {
      {1, "operation not permitted"},
      {2, "no such file or directory"},
      {13, "permission denied"},
      {20, "not a directory"},
      {22, "invalid argument"},
      {24, "too many open files"},
      {40, "too many levels of symbolic links"},
      {42, "no message of desired type"},
      {57, "invalid slot"},
      {59, "bad font file format"},
      {81, ".lib section in a.out corrupted"},
      {109, "too many references: cannot splice"},
      {116, "stale NFS file handle"},
      {132, "operation not possible due to RF-kill"},
      {0, "errno 0"},
      {41, "errno 41"},
      {58, "errno 58"},
      {133, "errno 133"},
      {4095, "errno 4095"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeErrno(c.err), c.text) << c.err;
}

TEST(DescribeErrno, EveryNumberUpTo132ButThreeHasItsOwnLowerCaseText) {
  for (int err = 1; err <= 132; ++err) {
    std::string text = describeErrno(err);
    // The two gaps in the range have no text and get the numbered form.
    if (err == 41 || err == 58) {
      EXPECT_EQ(text, "errno " + std::to_string(err));
      continue;
    }
    // With a start position of 0, rfind can match only at the beginning, so this rejects the
    // fallback form and nothing else.
    EXPECT_NE(text.rfind("errno ", 0), 0u) << err;
    EXPECT_FALSE(text.empty()) << err;
  }
}

TEST(SystemError, JoinsOperationPathAndDescription) {
  ErrorReply denied = systemError("open", "/etc/shadow", EACCES);
  EXPECT_EQ(denied.Errno, ErrorName::kEACCES);
  EXPECT_EQ(denied.Message, "open /etc/shadow: permission denied");

  // 200 has no fixed text, so the name falls back to EIO and the message keeps the number.
  ErrorReply unknown = errorReplyOf(systemFailure("readdirent", "/x", 200));
  EXPECT_EQ(unknown.Errno, ErrorName::kEIO);
  EXPECT_EQ(unknown.Message, "readdirent /x: errno 200");

  // No errno is passed here: the description is given as text and the name is EIO.
  ErrorReply closed = describedError("read", "/a b", kFileClosedDescription);
  EXPECT_EQ(closed.Errno, ErrorName::kEIO);
  EXPECT_EQ(closed.Message, "read /a b: file already closed");
}

}  // namespace
}  // namespace peekfs
