// How every session that carries a client's TCP stream is tuned, on the gateway's side and on the
// bridge's side alike, and how long such a session is kept alive.
//
// The standard profile (a default RelayTuning) is the tuning both programs have always used:
// stream mode, 2048-segment windows, 4 MiB socket buffers, no-delay with a 30 ms tick, fast
// resend after 2 skips, no congestion window, MTU 1400, acknowledgements batched into the
// periodic flush, no FEC. Everything but the socket buffers is what goes on the wire; a peer of
// this protocol reads every combination the flags allow, since acknowledgement timing, windows
// and the interval are local choices and parity datagrams are decoded on demand.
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

// The knobs of a relayed session. A default RelayTuning is the standard profile.
struct RelayTuning {
  int nodelay = 1;          // 1: a 30 ms RTO floor and a gentler back-off on each timeout
  int interval = 30;        // ms between the engine's periodic flushes
  int resend = 2;           // fast resend after this many skipping acknowledgements; 0: off
  int nc = 1;               // 1: no congestion window
  int sndwnd = 2048;        // segments
  int rcvwnd = 2048;        // segments
  int mtu = 1400;           // bytes of the engine's datagram
  bool ackNoDelay = false;  // acknowledge on arrival instead of at the next flush
  bool pacing = false;      // send at the rate the path delivers (kcp/pacer.h)
  int socketBuffer = kRelaySocketBuffer;  // both socket buffers, bytes; 0: the system's
  // Sending redundancy: data and parity datagrams per group, both 0 for none; or, with
  // `adaptiveFec`, counts the session chooses from what it measures (the two fields stay 0).
  int dataShards = 0;
  int parityShards = 0;
  bool adaptiveFec = false;

  bool operator==(const RelayTuning&) const = default;
};

enum class TuningProfile { kStandard, kFast };

// The standard profile, or the one for lossy, long and fast links:
// - acknowledgements leave as segments arrive and the engine flushes every 10 ms, so a sender
//   is not held back by our tick (the standard 30 ms batching caps a window of 2048 segments at
//   about 94 MB/s whatever the link) and a loss is noticed one tick sooner;
// - windows of 8192 segments (about 11 MB): the window counts from the oldest segment not yet
//   acknowledged, so while a lost segment is repaired (a round trip, or a timeout when the repair
//   is lost too) it must hold the path's bandwidth-delay product and what is sent meanwhile:
//   about three times the product. A 400 Mbit/s path with an 80 ms round trip holds 4 MB; with
//   4096-segment windows it moved 27 MB/s at 1% loss, with 8192 36 MB/s. The pacer keeps what
//   is in flight at twice the measured product, so the windows only bound the repair span. What
//   they cost is what they hold: up to a window of segments at each end (pool buffers of about
//   1.5 KiB), about 12 MiB per direction on such a path at worst, nothing when idle;
// - pacing: the window is the most that may be in flight, the rate the path delivers is how
//   fast it fills; without it a 4096-segment window leaves in one burst that overflows the queue
//   of a slower link and times out its own tail;
// - 8 MiB socket buffers: what arrives while the loop is busy elsewhere is not dropped by our own
//   host;
// - adaptive redundancy.
constexpr RelayTuning ProfileTuning(TuningProfile p) {
  RelayTuning t;
  if (p == TuningProfile::kFast) {
    t.interval = 10;
    t.sndwnd = 8192;
    t.rcvwnd = 8192;
    t.ackNoDelay = true;
    t.pacing = true;
    t.socketBuffer = 8 << 20;
    t.adaptiveFec = true;
  }
  return t;
}

// Applies every knob of `t` to a session before its first datagram: a Session, or anything with
// the same setters (the tests' blocking session).
template <class Session>
void ApplyRelayTuning(Session& s, const RelayTuning& t) {
  s.SetStreamMode(true);
  s.SetWindowSize(t.sndwnd, t.rcvwnd);
  if (t.socketBuffer > 0) {
    s.SetReadBuffer(t.socketBuffer);
    s.SetWriteBuffer(t.socketBuffer);
  }
  s.SetNoDelay({t.nodelay, t.interval, t.resend, t.nc});
  s.SetMtu(t.mtu);
  s.SetACKNoDelay(t.ackNoDelay);
  if (t.pacing) s.SetPacing(true);
  if (t.adaptiveFec) {
    s.SetAdaptiveFec(true);
  } else if (t.dataShards > 0) {
    s.SetFec(t.dataShards, t.parityShards);
  }
}

}  // namespace vantrel
