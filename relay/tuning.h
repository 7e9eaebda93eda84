// The fixed tuning of every session that carries a client's TCP stream, on the gateway's side and
// on the bridge's side alike: stream mode, 2048-segment windows, 4 MiB socket buffers, no-delay
// with a 30 ms tick, fast resend after 2 skips, no congestion window, MTU 1400, acknowledgements
// batched into the periodic flush. Everything but the socket buffers is what goes on the wire.
//
// Socket buffers: a full window is 2048 datagrams of up to 1400 bytes (about 2.8 MiB) leaving in
// one burst; with 1 MiB buffers part of every burst was dropped and retransmitted (15% of the
// segments on loopback), with 4 MiB none (bench/session_bench). A setter that refuses leaves the session on its defaults,
// which still work, so no result is looked at (a listener's sessions refuse the socket buffer
// sizes: the listener's owner sizes the shared socket).
#pragma once

namespace vantrel {

inline constexpr int kRelaySocketBuffer = 4 << 20;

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
