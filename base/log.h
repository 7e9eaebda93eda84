// Whole-line logging to standard output: each call formats its text completely and writes it
// with one write(2), so lines from concurrent threads never mix. No time stamp, no level.
#pragma once

namespace vantrel {

// printf-style; the caller includes any "\n" it wants. Thread-safe.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Test hook: send log output to another descriptor (default 1, standard output).
void SetLogFd(int fd);

}  // namespace vantrel
