/*
 * Checks that wrapping an error adds a place to its trace but leaves its text, identity, syscall
 * name and errno intact, and pins the exact wording of the shared errors.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  ErrorPtr wrapped = Error::Wrap(Error::Wrap(errTimedOut()));
  EXPECT_EQ(wrapped->Text(), "timeout");
  EXPECT_TRUE(IsError(wrapped, errTimedOut()));
  EXPECT_FALSE(IsError(wrapped, errPipeClosed()));
  EXPECT_FALSE(IsError(nullptr, errTimedOut()));
  EXPECT_EQ(Error::Wrap(nullptr), nullptr);
  // Two wraps plus the original make three recorded places.
  std::string trace = wrapped->Trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 3);
}

TEST(ErrorTest, SyscallNameSurvivesWrapping) {
  ErrorPtr err = Error::Wrap(Error::FromErrno("sendmmsg", EPERM));
  EXPECT_EQ(err->Syscall(), "sendmmsg");
  EXPECT_EQ(err->Errnum(), EPERM);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // system's own message after it is left open.
  EXPECT_EQ(err->Text().rfind("sendmmsg: ", 0), 0u);
}

TEST(ErrorTest, FixedTexts) {
  EXPECT_EQ(errInvalidOp()->Text(), "invalid operation");
  EXPECT_EQ(errTimedOut()->Text(), "timeout");
  EXPECT_EQ(errPipeClosed()->Text(), "io: read/write on closed pipe");
  EXPECT_EQ(errEOF()->Text(), "EOF");
  EXPECT_EQ(errUnexpectedEOF()->Text(), "unexpected EOF");
}

}  // namespace
}  // namespace vantrel
