// Error values: the text is kept unchanged; each value records where it was made or wrapped.
#pragma once

#include <memory>
#include <source_location>
#include <string>

namespace vantrel {

class Error;
// A shared, immutable error value. nullptr means "no error".
using ErrorPtr = std::shared_ptr<const Error>;

class Error {
 public:
  // A new error with `text`, recording the caller's location.
  static ErrorPtr New(std::string text,
                      std::source_location where = std::source_location::current());
  // An error for a failed system call: text "<call>: <strerror(errnum)>"; `syscall()` names the call.
  static ErrorPtr FromErrno(const char* call, int errnum,
                            std::source_location where = std::source_location::current());
  // Wraps `cause` with the caller's location; the text stays the cause's text. nullptr stays nullptr.
  static ErrorPtr Wrap(ErrorPtr cause,
                       std::source_location where = std::source_location::current());

  const std::string& text() const { return text_; }
  // Name of the failed system call, or empty. Survives wrapping.
  const std::string& syscall() const { return syscall_; }
  int errnum() const { return errnum_; }
  // True when this value is `target` or wraps it.
  bool Is(const ErrorPtr& target) const;
  // The text followed by every recorded location, innermost first.
  std::string Trace() const;

  Error(std::string text, std::string syscall, int errnum, ErrorPtr cause, std::source_location where)
      : text_(std::move(text)),
        syscall_(std::move(syscall)),
        errnum_(errnum),
        cause_(std::move(cause)),
        where_(where) {}

 private:
  std::string text_;
  std::string syscall_;
  int errnum_ = 0;
  ErrorPtr cause_;
  std::source_location where_;
};

// True when `err` is `target` or wraps it (false when err is null).
inline bool IsError(const ErrorPtr& err, const ErrorPtr& target) { return err && err->Is(target); }

// Process-wide error values, made once.
const ErrorPtr& errInvalidOp();     // "invalid operation"
const ErrorPtr& errTimedOut();      // "timeout"
const ErrorPtr& errPipeClosed();    // "io: read/write on closed pipe"
const ErrorPtr& errEOF();           // "EOF": the stream ended before the first byte
const ErrorPtr& errUnexpectedEOF(); // "unexpected EOF": the stream ended part-way

}  // namespace vantrel
