#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vantrel {
namespace {
// Writers hold it shared for one line; SetLogFd holds it alone, so that a descriptor swapped out is
// not written after the swap (a test closes it; a write then could reach whatever reused it).
std::shared_mutex gLogFdLock;
int gLogFd = 1;
std::atomic<LogFormat> gLogFormat{LogFormat::kText};

// Length of the valid UTF-8 sequence at the start of s, or 0 when it does not start one
// (a stray continuation byte, a truncated sequence, an overlong form, a surrogate, > U+10FFFF).
size_t Utf8SequenceLen(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = b(0);
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

void AppendJsonString(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      if (size_t n = Utf8SequenceLen(text.substr(i)); n > 0) {
        out->append(text.substr(i, n));
        i += n;
      } else {
        out->append("\\ufffd");
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out->push_back('"');
}

std::string JsonLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  size_t len = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(stamp + len, sizeof stamp - len, ".%03dZ", static_cast<int>(now.tv_nsec / 1000000));
  std::string line;
  line.reserve(text.size() + 64);
  line.append("{\"time\":\"").append(stamp).append("\",\"msg\":");
  AppendJsonString(text, &line);
  line.append("}\n");
  return line;
}

}  // namespace

void SetLogFd(int fd) {
  std::unique_lock lock(gLogFdLock);
  gLogFd = fd;
}

void SetLogFormat(LogFormat format) { gLogFormat.store(format); }

namespace {
std::atomic<bool> gLogDebug{false};
}  // namespace

void SetLogDebug(bool on) { gLogDebug.store(on, std::memory_order_relaxed); }
bool LogDebug() { return gLogDebug.load(std::memory_order_relaxed); }

void Logf(const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string big;
  const char* text = small;
  if (static_cast<size_t>(n) >= sizeof small) {
    big.resize(static_cast<size_t>(n) + 1);
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    text = big.data();
  }
  size_t size = static_cast<size_t>(n);
  std::string json;
  if (gLogFormat.load() == LogFormat::kJson) {
    json = JsonLine(std::string_view(text, size));
    text = json.data();
    size = json.size();
  }
  // One write per line; a short write on a pipe is finished rather than dropped.
  size_t done = 0;
  std::shared_lock lock(gLogFdLock);
  const int fd = gLogFd;
  while (done < size) {
    ssize_t w = ::write(fd, text + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

}  // namespace vantrel
