/*
 * Fills a byte span by calling getrandom until no bytes remain.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace vantrel {

bool FillRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    const ssize_t got = getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short count, the next pass asks for the rest.
    out = out.subspan(static_cast<size_t>(got));
  }
  return true;
}

}  // namespace vantrel
