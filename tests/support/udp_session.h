// UDPSession: the blocking form of a session, a byte stream (StreamConn) with deadlines for
// tests that want one thread per stream. The session itself lives on one of the process-wide
// blocking loops (BlockingLoops); every call here hands its work to that loop and waits on a
// condition variable that the loop signals. The gateway and the bridge do not use this: their
// relays drive sessions on their own loops.
//
// Thread safety: every public method is thread-safe. A session must be closed (or destroyed,
// which closes it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/event_loop.h"
#include "support/stream_conn.h"
#include "kcp/conn_core.h"
#include "session/session.h"

namespace vantrel {

class BlockCrypt;

// The loops that blocking sessions and listeners run on: one per core, made at first use and
// kept for the life of the process (their threads end with it).
LoopGroup& BlockingLoops();

class UDPSession final : public StreamConn, public SessionHandler {
 public:
  // Adopts `s`, which lives on `loop`. Any thread.
  UDPSession(EventLoop* loop, std::unique_ptr<Session> s);
  ~UDPSession() override;  // Close()

  // Read returns data already received before any error, including after Close. It returns 0
  // with no error only for an empty buf. Errors: errTimedOut (deadline passed while waiting),
  // errPipeClosed (closed and nothing left), or the socket's error.
  IoResult Read(std::span<uint8_t> buf) override;
  // Write queues all of buf and flushes, waiting only while the send window is full. Errors
  // (with n = 0): errPipeClosed, errTimedOut, or the first socket send error of the session.
  IoResult Write(std::span<const uint8_t> buf) override;
  IoResult WriteBuffers(std::span<const std::span<const uint8_t>> bufs);
  // Sends what the windows allow one last time, drops the rest, leaves the socket. Wakes blocked
  // Read/Write at once. The second and later calls return errPipeClosed.
  ErrorPtr Close() override;
  SockAddr LocalAddr() const override { return local_; }
  SockAddr RemoteAddr() const override { return remote_; }
  // One deadline for both directions (kNoDeadline: none); a waiting call sees it at once.
  ErrorPtr SetDeadline(TimePoint t) override;

  void SetStreamMode(bool enable);
  void SetWindowSize(int sndwnd, int rcvwnd);
  ErrorPtr SetReadBuffer(int bytes);
  ErrorPtr SetWriteBuffer(int bytes);
  void SetNoDelay(const NoDelayTuning& t);
  bool SetMtu(int mtu);
  void SetACKNoDelay(bool nodelay);
  void SetPacing(bool on);
  bool SetFec(int dataShards, int parityShards);
  bool SetAdaptiveFec(bool enable);

  uint32_t GetConv() const { return conv_; }
  int WaitSnd();
  // Runs f(session) on the session's loop and waits for it (tests and tools).
  void WithSession(const std::function<void(Session&)>& f);

 private:
  // SessionHandler, on the loop.
  void OnReadable() override;
  void OnWritable() override;
  void OnSessionError(const ErrorPtr& err) override;
  void Bump();
  // Waits until the event count moves past `seen`, the deadline passes, or the session closes.
  // Null to look again; otherwise the error to return.
  ErrorPtr WaitFor(uint64_t seen);

  EventLoop* const loop_;
  std::unique_ptr<Session> s_;  // touched on the loop only
  const uint32_t conv_;
  const SockAddr local_, remote_;

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t events_ = 0;  // bumped by every readiness change, error, deadline change and Close
  TimePoint deadline_{};
  ErrorPtr err_;
  bool closed_ = false;
  std::vector<uint8_t> leftover_;  // received before Close, still to be read
  size_t leftOff_ = 0;
};

// Dials raddr ("host:port") with no cipher and no FEC. No packet is exchanged: it succeeds as
// soon as the socket is open. A name with both IPv4 and IPv6 addresses is reached over IPv4.
ErrorPtr Dial(std::string_view raddr, std::shared_ptr<UDPSession>* out);
// The same with an optional packet cipher (block may be null) and FEC (both counts > 0 to
// encode; a session always decodes FEC datagrams its peer sends).
ErrorPtr DialWithOptions(std::string_view raddr, std::shared_ptr<BlockCrypt> block, int dataShards,
                         int parityShards, std::shared_ptr<UDPSession>* out);
// A session on a socket the caller made (tests bind two to loopback and pair them with one conv).
ErrorPtr OpenSession(std::unique_ptr<UdpSocket> sock, const SockAddr& remote,
                     CoreOptions opts, std::shared_ptr<UDPSession>* out);

}  // namespace vantrel
