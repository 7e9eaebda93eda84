// The gateway's per-client work: SOCKS5 negotiation (no authentication, CONNECT only, IPv4 or
// host name), the upstream dial, and the two-way relay that follows.
//
// Every function here runs on the client's own thread and shares nothing with other clients
// except standard output (whole lines, see base/log.h). No read or write has a time limit: a
// client that connects and stays silent holds only its own thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/stream_conn.h"

namespace vantrel {

// What the gateway needs from the far side of a client: a byte stream plus the transport knobs
// it sets once after dialing. A UDPSession behind an adapter (kcp_upstream.h), or a test double.
// Close must wake a Read or Write blocked on another thread.
class Upstream : public StreamConn {
 public:
  virtual void SetStreamMode(bool enable) = 0;
  virtual void SetWindowSize(int sndwnd, int rcvwnd) = 0;
  virtual ErrorPtr SetReadBuffer(int bytes) = 0;
  virtual ErrorPtr SetWriteBuffer(int bytes) = 0;
  virtual void SetNoDelay(int nodelay, int interval, int resend, int nc) = 0;
  virtual bool SetMtu(int mtu) = 0;
  virtual void SetACKNoDelay(bool nodelay) = 0;
};

// Opens the upstream for a target "host:port". On success *out is set and the error is null.
using Dialer = std::function<ErrorPtr(const std::string& target, std::shared_ptr<Upstream>* out)>;

// Serves one client from greeting to close and owns it throughout: every way out closes it.
// Logs "Auth error: <text>" or "Connection error:  <text>" when negotiation fails.
void process(std::shared_ptr<StreamConn> client, const Dialer& dial);

// Reads the greeting and answers 05 00 whatever methods the client offers.
ErrorPtr Socks5Auth(StreamConn& client);

// Reads the CONNECT request, dials its target, sends the success reply and tunes the upstream.
// On error nothing is left open except the client (which the caller closes).
ErrorPtr Socks5Connect(StreamConn& client, const Dialer& dial, std::shared_ptr<Upstream>* out);

// Copies both ways until either direction ends, then closes the session, logs
// "UDP connection closed", closes the client, logs "TCP connection closed", and returns once
// both copy threads have ended. When the client is a TcpConn its socket is also watched for an
// error or hang-up, so a client that resets ends the relay even while the upstream copy is
// stuck in a session Write that cannot make progress.
void Socks5Forward(std::shared_ptr<StreamConn> client, std::shared_ptr<StreamConn> session);

}  // namespace vantrel
