// The fixed tuning of every session that carries a client's TCP stream, on the gateway's side and
// on the bridge's side alike: stream mode, 2048-segment windows, 4 MiB socket buffers, no-delay
// with a 30 ms tick, fast resend after 2 skips, no congestion window, MTU 1400, acknowledgements
// batched into the periodic flush. Everything but the socket buffers is what goes on the wire.
//
// Socket buffers: a full window is 2048 datagrams of up to 1400 bytes (about 2.8 MiB) leaving in
// one burst; with 1 MiB buffers part of every burst was dropped and retransmitted (15% of the
// segments on loopback), with 4 MiB none (bench/session_bench). A setter that refuses leaves the
// session on its defaults, which still work, so no result is looked at (a listener's sessions
// refuse the socket buffer sizes: the listener's owner sizes the shared socket).
//
// Liveness of relayed sessions, on both programs unless their flags say otherwise: a keepalive
// after 10 s without sending, and the dead-link rule. The idle timeout is on where silence can be
// taken to mean the peer is gone: on the bridge, which must reclaim what strangers open, and on a
// gateway once it shares a key with its bridge (whose keepalives then show it alive). A plain peer
// of this protocol may stay silent for minutes and still be there, so the gateway keeps its
// sessions open without one for now.
#pragma once

#include <cstdint>

#include "session/session.h"

namespace vantrel {

inline constexpr int kRelaySocketBuffer = 4 << 20;

inline constexpr uint32_t kDefaultKeepaliveSeconds = 10;
// The largest --keepalive and --idle-timeout: a day, far inside the 32-bit millisecond clock's
// half-range that deadlines are compared in.
inline constexpr uint32_t kMaxLivenessSeconds = 86400;

// The idle timeout when none is given: 60 s where silence means gone (see above), else none.
constexpr uint32_t DefaultIdleTimeoutSeconds(bool silenceMeansGone) {
  return silenceMeansGone ? 60 : 0;
}

inline Liveness RelayLiveness(uint32_t keepaliveSeconds, uint32_t idleTimeoutSeconds) {
  Liveness l;
  l.keepaliveMs = keepaliveSeconds * 1000;
  l.idleTimeoutMs = idleTimeoutSeconds * 1000;
  l.deadLink = true;
  return l;
}

// Session is a Session or UDPSession (anything with these seven setters).
template <class Session>
void ApplyRelayTuning(Session& s) {
  s.SetStreamMode(true);
  s.SetWindowSize(2048, 2048);
  s.SetReadBuffer(kRelaySocketBuffer);
  s.SetWriteBuffer(kRelaySocketBuffer);
  s.SetNoDelay(1, 30, 2, 1);
  s.SetMtu(1400);
  s.SetACKNoDelay(false);
}

}  // namespace vantrel
