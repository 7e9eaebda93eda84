// PortRange: the UDP ports of one exit, "4000" or "4000-4099", and its text form on the command
// line and in configuration files. A range is bounded (kMaxPortRange ports) because each port is a
// socket a bridge holds open, and a typo such as "4000-40999" should say so rather than bind
// thirty-seven thousand of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/sockaddr.h"

namespace vantrel {

inline constexpr size_t kMaxPortRange = 1024;

struct PortRange {
  uint16_t first = 0, last = 0;
  size_t Count() const { return static_cast<size_t>(last - first) + 1; }
  bool Single() const { return first == last; }
  bool operator==(const PortRange&) const = default;
};

// Parses "PORT" or "FIRST-LAST". A single port may be 0 when allowZero (the system picks one); a
// range never holds port 0, must not run backwards and holds at most kMaxPortRange ports. On
// failure *why says what is wrong, for a person.
bool ParsePortRange(std::string_view text, bool allowZero, PortRange* out, std::string* why);

// Splits "host:PORT" or "host:FIRST-LAST" (host may be "[v6]" or empty) as ParsePortRange does.
bool SplitHostPortRange(std::string_view hostPort, bool allowZero, std::string* host,
                        PortRange* range, std::string* why);

// `a` with its port replaced.
SockAddr AddrOnPort(const SockAddr& a, uint16_t port);

}  // namespace vantrel
