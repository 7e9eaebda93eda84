// Error values: the text is kept unchanged; each value records where it was made or wrapped.
#pragma once

#include <memory>
#include <string>

namespace vantrel {

// Where an error was made or wrapped. Built on the compiler builtins rather than
// std::source_location, which clang 14 cannot provide with GCC 12's library (the fuzz build).
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  const char* file_name() const { return file; }
  int line() const { return lineNo; }

  const char* file = "";
  int lineNo = 0;
};

class Error;
// A shared, immutable error value. nullptr means "no error".
using ErrorPtr = std::shared_ptr<const Error>;

class Error {
 public:
  // A new error with `text`, recording the caller's location.
  static ErrorPtr New(std::string text,
                      SourceLocation where = SourceLocation::current());
  // An error for a failed system call: text "<call>: <strerror(errnum)>"; `Syscall()` names the
  // call.
  static ErrorPtr FromErrno(const char* call, int errnum,
                            SourceLocation where = SourceLocation::current());
  // Wraps `cause` with the caller's location; the text stays the cause's text. nullptr stays nullptr.
  static ErrorPtr Wrap(ErrorPtr cause,
                       SourceLocation where = SourceLocation::current());

  const std::string& Text() const { return text_; }
  // Name of the failed system call, or empty. Survives wrapping.
  const std::string& Syscall() const { return syscall_; }
  int Errnum() const { return errnum_; }
  // True when this value is `target` or wraps it.
  bool Is(const ErrorPtr& target) const;
  // The text followed by every recorded location, innermost first.
  std::string Trace() const;

  Error(std::string text, std::string syscall, int errnum, ErrorPtr cause, SourceLocation where)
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
  SourceLocation where_;
};

// True when `err` is `target` or wraps it (false when err is null).
inline bool IsError(const ErrorPtr& err, const ErrorPtr& target) { return err && err->Is(target); }

// Process-wide error values, made once.
const ErrorPtr& errInvalidOp();     // "invalid operation"
const ErrorPtr& errTimedOut();      // "timeout"
const ErrorPtr& errPipeClosed();    // "io: read/write on closed pipe"
const ErrorPtr& errEOF();           // "EOF": the stream ended before the first byte
const ErrorPtr& errUnexpectedEOF(); // "unexpected EOF": the stream ended part-way
const ErrorPtr& errClosedConn();    // "use of closed network connection": a socket after Close

}  // namespace vantrel
