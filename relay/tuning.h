// The fixed tuning of every session that carries a client's TCP stream, on the gateway's side and
// on the bridge's side alike: stream mode, 2048-segment windows, 1 MiB socket buffers, no-delay
// with a 30 ms tick, fast resend after 2 skips, no congestion window, MTU 1400, acknowledgements
// batched into the periodic flush. A setter that refuses leaves the session on its defaults,
// which still work, so no result is looked at (a listener's sessions refuse the socket buffer
// sizes: the listener's owner sizes the shared socket).
#pragma once

namespace vantrel {

// Session is a Session or UDPSession (anything with these seven setters).
template <class Session>
void ApplyRelayTuning(Session& s) {
  s.SetStreamMode(true);
  s.SetWindowSize(2048, 2048);
  s.SetReadBuffer(1 << 20);
  s.SetWriteBuffer(1 << 20);
  s.SetNoDelay(1, 30, 2, 1);
  s.SetMtu(1400);
  s.SetACKNoDelay(false);
}

}  // namespace vantrel
