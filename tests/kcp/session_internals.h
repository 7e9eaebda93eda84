// SessionInternals: test-only access to a session's private state, and a way to make two
// sessions that talk to each other (a dialed session picks a random conv, so two dialed sessions
// never share one). Header-only so that the benchmarks can use it too.
#pragma once

#include <memory>
#include <mutex>

#include "kcp/conn_core.h"
#include "kcp/kcp.h"
#include "kcp/sess.h"

namespace vantrel {

struct SessionInternals {
  static std::mutex& mu(UDPSession& s) { return s.mu_; }
  // The engine inside the session's core; hold mu() while using it.
  static KCP& kcp(UDPSession& s) { return s.core_->kcp(); }
  static int headerSize(const UDPSession& s) { return s.core_->headerSize(); }
  static bool hasFecEncoder(const UDPSession& s) { return s.core_->hasFecEncoder(); }
  static bool hasFecDecoder(UDPSession& s) {
    std::lock_guard lock(s.mu_);
    return s.core_->hasFecDecoder();
  }
  // True while sends still go through the batched call.
  static bool batchedSend(UDPSession& s) {
    std::lock_guard lock(s.mu_);
    return s.xconn_ && !s.xconnWriteError_;
  }

  // Two sessions on loopback sockets, each the other's remote, sharing conv.
  static ErrorPtr NewPair(uint32_t conv, std::shared_ptr<BlockCrypt> block, int dataShards,
                          int parityShards, std::shared_ptr<UDPSession>* a,
                          std::shared_ptr<UDPSession>* b) {
    std::unique_ptr<UDPConn> ca, cb;
    if (ErrorPtr err = UDPConn::Bind(SockAddr::Loopback4(0), &ca)) return err;
    if (ErrorPtr err = UDPConn::Bind(SockAddr::Loopback4(0), &cb)) return err;
    SockAddr addrA = ca->LocalAddr(), addrB = cb->LocalAddr();
    if (ErrorPtr err = UDPSession::newUDPSession(conv, dataShards, parityShards, std::move(ca),
                                                 addrB, block, a)) {
      return err;
    }
    return UDPSession::newUDPSession(conv, dataShards, parityShards, std::move(cb), addrA, block,
                                     b);
  }
};

}  // namespace vantrel
