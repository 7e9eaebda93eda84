#include "base/error.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  ErrorPtr wrapped = Error::Wrap(Error::Wrap(errTimedOut()));
  EXPECT_EQ(wrapped->text(), "timeout");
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
  EXPECT_EQ(err->syscall(), "sendmmsg");
  EXPECT_EQ(err->errnum(), EPERM);
  EXPECT_EQ(err->text().rfind("sendmmsg: ", 0), 0u);
}

TEST(ErrorTest, FixedTexts) {
  EXPECT_EQ(errInvalidOp()->text(), "invalid operation");
  EXPECT_EQ(errTimedOut()->text(), "timeout");
  EXPECT_EQ(errPipeClosed()->text(), "io: read/write on closed pipe");
  EXPECT_EQ(errEOF()->text(), "EOF");
  EXPECT_EQ(errUnexpectedEOF()->text(), "unexpected EOF");
}

}  // namespace
}  // namespace vantrel
