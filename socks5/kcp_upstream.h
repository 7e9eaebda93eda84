// The gateway's real upstream: a KCP session dialed with no cipher and no FEC.
#pragma once

#include <memory>
#include <string>

#include "socks5/socks5.h"

namespace vantrel {

// A Dialer: Dial(target) wrapped as an Upstream. Succeeds once the UDP socket is open; nothing
// is exchanged with the target.
ErrorPtr DialKcp(const std::string& target, std::shared_ptr<Upstream>* out);

}  // namespace vantrel
