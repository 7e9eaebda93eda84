// DialTarget: the bridge's TCP dial, bounded in time and cancellable.
//
// A target that silently drops connection attempts would otherwise hold a relay, and the bridge's
// shutdown, for the system's connect timeout of minutes.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/signal.h"
#include "base/tcp.h"

namespace vantrel::bridge {

inline constexpr auto kDialTimeout = std::chrono::seconds(10);

// Connects to "host:port" (resolved, IPv4 preferred). Fails with "dial tcp <addr>: connect:
// <reason>", "dial tcp <addr>: i/o timeout" once `limit` has passed, or "dial tcp <addr>:
// operation was canceled" soon after `cancel` closes.
ErrorPtr DialTarget(std::string_view hostport, std::chrono::milliseconds limit,
                    const ClosedSignal& cancel, std::shared_ptr<TcpConn>* out);

}  // namespace vantrel::bridge
