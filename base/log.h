// Whole-line logging to standard output: each call formats its text completely and writes it
// with one write(2), so lines from concurrent threads never mix. As text (the default): the line
// as formatted, no time stamp, no level. As JSON, for log shippers: one object per line,
//   {"time":"2026-12-15T22:02:01.123Z","msg":"<the text line without its line end>"}
// with the time in UTC, the message escaped (quotes, backslashes, control bytes) and any byte
// that is not part of valid UTF-8 replaced by U+FFFD, so that every line parses.
#pragma once

namespace vantrel {

enum class LogFormat { kText, kJson };

// printf-style; the caller includes any "\n" it wants (as JSON, one trailing "\n" ends the
// object's line and is not part of "msg"). Thread-safe.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// How later lines are written. Thread-safe; meant to be set once at start.
void SetLogFormat(LogFormat format);

// Debug lines: routine events an operator looks at only when chasing something (a port hop).
// Off unless turned on; thread-safe.
void SetLogDebug(bool on);
bool LogDebug();

// Test hook: send log output to another descriptor (default 1, standard output). Waits for lines
// being written to the previous one: once it returns, nothing more goes there, and the caller may
// close it while loops on other threads go on logging.
void SetLogFd(int fd);

}  // namespace vantrel
