/*
 * Builds immutable error values chained through `cause_`. Wrapping adds a link with a new location
 * and copies of the cause's text, call name and errno, so these read the same at every level; Is
 * and Trace walk the chain from the outermost link inward.
 */
#include "base/error.h"

#include <cstring>

namespace vantrel {

ErrorPtr Error::New(std::string text, SourceLocation where) {
  return std::make_shared<const Error>(std::move(text), std::string(), 0, nullptr, where);
}

ErrorPtr Error::FromErrno(const char* call, int errnum, SourceLocation where) {
  char buf[128];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::make_shared<const Error>(std::string(call) + ": " + msg, call, errnum, nullptr,
                                       where);
}

ErrorPtr Error::Wrap(ErrorPtr cause, SourceLocation where) {
  if (!cause) return nullptr;
  // The cause is const and may have other owners, so its strings are copied, not moved out.
  std::string text = cause->text_;
  std::string syscall = cause->syscall_;
  int errnum = cause->errnum_;
  return std::make_shared<const Error>(std::move(text), std::move(syscall), errnum,
                                       std::move(cause), where);
}

bool Error::Is(const ErrorPtr& target) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    // Compares identity, not text: a separate error reading "EOF" does not match errEOF().
    if (e == target.get()) return true;
  }
  return false;
}

std::string Error::Trace() const {
  std::string out = text_;
  // The latest wrap is printed first and the place of origin last.
  for (const Error* e = this; e; e = e->cause_.get()) {
    out += "\n  at ";
    out += e->where_.file_name();
    out += ':';
    out += std::to_string(e->where_.line());
  }
  return out;
}

const ErrorPtr& errInvalidOp() {
  // Made on the first call and kept, since Is needs every caller to hold the same object.
  static const ErrorPtr kErr = Error::New("invalid operation");
  return kErr;
}
const ErrorPtr& errTimedOut() {
  static const ErrorPtr kErr = Error::New("timeout");
  return kErr;
}
const ErrorPtr& errPipeClosed() {
  static const ErrorPtr kErr = Error::New("io: read/write on closed pipe");
  return kErr;
}
const ErrorPtr& errEOF() {
  static const ErrorPtr kErr = Error::New("EOF");
  return kErr;
}
const ErrorPtr& errUnexpectedEOF() {
  static const ErrorPtr kErr = Error::New("unexpected EOF");
  return kErr;
}
const ErrorPtr& errClosedConn() {
  static const ErrorPtr kErr = Error::New("use of closed network connection");
  return kErr;
}

}  // namespace vantrel
