// UDPSession: one KCP control block bound to one UDP socket and one remote address, offered as a
// byte stream (StreamConn) with deadlines.
//
// CONTRACT DRAFT: the public surface below is what the gateway and the bridge program against.
// The session's implementation fills in the private part and the .cpp files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/stream_conn.h"

namespace vantrel {

class BlockCrypt;

class UDPSession : public StreamConn, public std::enable_shared_from_this<UDPSession> {
 public:
  // StreamConn. All are thread-safe.
  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> buf) override;
  IoResult WriteBuffers(std::span<const std::span<const uint8_t>> bufs);
  ErrorPtr Close() override;
  SockAddr LocalAddr() const override;
  SockAddr RemoteAddr() const override;
  ErrorPtr SetDeadline(TimePoint t) override;

  // Setters, each under the session lock; none sends anything.
  void SetStreamMode(bool enable);
  void SetWindowSize(int sndwnd, int rcvwnd);
  ErrorPtr SetReadBuffer(int bytes);
  ErrorPtr SetWriteBuffer(int bytes);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  bool SetMtu(int mtu);
  void SetACKNoDelay(bool nodelay);
};

// Dials raddr ("host:port") with no cipher and no FEC. No packet is exchanged: it succeeds as
// soon as the socket is open.
ErrorPtr Dial(std::string_view raddr, std::shared_ptr<UDPSession>* out);
ErrorPtr DialWithOptions(std::string_view raddr, std::shared_ptr<BlockCrypt> block, int dataShards,
                         int parityShards, std::shared_ptr<UDPSession>* out);

}  // namespace vantrel
