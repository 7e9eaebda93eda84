// Session: a ConnCore bound to a UDP path on one event loop. A dialed session owns its socket; a
// listener's session shares the listener's socket and is fed by it (session/listener.h).
//
// Threading: a session lives on one loop for its whole life and every method is for that loop's
// thread only; its handler is called there too. Nothing is locked.
//
// Time: the session arms its timer only when its core has something due (Delay), so an idle
// session costs no wake-ups, or one per keepalive period when a keepalive is set.
//
// Liveness: a session whose peer has been silent for the idle timeout, or whose engine declares the
// link dead (a segment sent dead_link times without an acknowledgement), tells its handler once
// through OnSessionError, with an error that says why and wraps errSessionExpired(). So does a
// keyed dialed session whose peer answered that the start came from another time (a clock more
// than two minutes off; kcp/aead.h), naming the difference. A keyed dialed session that has never
// heard its peer says instead what to check (NoReplyFromBridge): a wrong key, a clock too far off
// and a blocked port all look like silence. All are noticed on the session's own turns (its
// timer, an arriving datagram), never inside a call the handler makes.
//
// Buffers: the core writes each datagram into a pool buffer that goes straight into the socket's
// send queue (no copy). Received datagrams are views into the loop's RecvBatch, read in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/buffer_pool.h"
#include "base/error.h"
#include "base/event_loop.h"
#include "base/lifeline.h"
#include "base/sockaddr.h"
#include "base/udp_socket.h"
#include "kcp/conn_core.h"
#include "session/conduit.h"

namespace vantrel {

struct Snmp;

// The session's user, called on the session's loop. A callback may call any method of the
// session, Close and destroy it included.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // Read would now return bytes.
  virtual void OnReadable() = 0;
  // The send window has room again after it was full, or the peer has just acknowledged
  // everything written so far (WaitSnd() is 0).
  virtual void OnWritable() = 0;
  // The session cannot go on: its socket failed, its listener closed it, it was replaced, or its
  // liveness rules ended it (the error wraps errSessionExpired()). The session is still the
  // owner's to Close and destroy.
  virtual void OnSessionError(const ErrorPtr& err) = 0;
  // An association's session: something happened to its streams (ConnCore::TakeStreamNews).
  virtual void OnStreamNews() {}
  // An association's session: datagrams arrived whole (ConnCore::TakeDatagrams).
  virtual void OnDatagrams() {}
};

// What a session sends through and receives from. Dialed sessions own one; a listener's sessions
// share the listener's. Loop thread only.
class SessionPath {
 public:
  virtual ~SessionPath() = default;
  virtual UdpSocket& Socket() = 0;
  // Sends the socket's queue now, unless the path batches (a listener dispatching a batch).
  virtual void Flush() = 0;
  // The session is closing: the path forgets it.
  virtual void Leave() = 0;
  // The peer now sends from `peer`: datagrams from there are the session's.
  virtual void MoveTo(const SockAddr& /*peer*/) {}
  // A dialed path: sends from a fresh socket from now on, and reads the one it leaves for
  // kHopDrain more, taking there only what `oldPeer` sends. Others refuse (errInvalidOp).
  virtual ErrorPtr Hop(const SockAddr& /*oldPeer*/) { return Error::Wrap(errInvalidOp()); }
};

// How a session tells a live peer from a gone one. Periods in milliseconds, below 2^31; 0 turns
// one off.
struct Liveness {
  uint32_t keepaliveMs = 0;    // a window tell after this long without sending anything
  uint32_t idleTimeoutMs = 0;  // ended after this long without a datagram from the peer
  bool deadLink = true;        // ended once the engine declares the link dead
};

// A live session's figures, for the stats views.
struct SessionStats {
  SockAddr peer;
  uint32_t conv = 0;
  bool accepted = false;  // made by a listener (else dialed)
  uint64_t ageMs = 0;
  uint32_t rttMs = 0, rtoMs = 0;          // smoothed round trip, retransmission timeout
  uint32_t inFlight = 0, sendWindow = 0;  // segments unacknowledged, and the send window
  uint64_t bytesOut = 0, bytesIn = 0;     // stream bytes written to it, read from it
  uint64_t retransmits = 0;               // segments sent again
  int dataShards = 0, parityShards = 0;   // redundancy sent now; 0 0: none
  uint64_t pacingBytesPerSec = 0;         // the pacer's rate now; 0: not paced (or not yet)
  // The path as its pacer measures it (0 when not paced): the delivery rate it estimates, its
  // least round trip, and the bytes (parity's share included) sent and not yet acknowledged.
  uint64_t deliveryBytesPerSec = 0;
  uint32_t minRttMs = 0;
  uint64_t bytesInFlight = 0;
  size_t streams = 0;  // an association's streams in its table (open, reset, lingering)
};

// The figures of every open session of the calling thread's loop (a session is made and destroyed
// on its loop's thread), in no particular order.
std::vector<SessionStats> StatsOfThisLoop();

// Wrapped by the errors a session ends itself with; their texts say why.
const ErrorPtr& errSessionExpired();

// "no reply from the bridge at ADDR: check the key, both clocks (NTP) and that UDP port PORT is
// reachable": why a keyed dialer heard nothing, for a person.
std::string NoReplyFromBridge(const SockAddr& bridge);

// Process-wide defaults for sessions made without explicit ones.
struct SessionEnv {
  BufferPool* pool;
  Snmp* snmp;
};
SessionEnv DefaultSessionEnv();

class Session final : public PacketWriter, public Conduit {
 public:
  // A session to `remote` from a fresh socket (IPv4 for an IPv4 peer, dual-stack otherwise) on
  // `loop`, with a random conv unless opts.conv is set. Nothing is sent yet. Loop thread only.
  static ErrorPtr Dial(EventLoop* loop, const SockAddr& remote, CoreOptions opts,
                       std::unique_ptr<Session>* out);
  // The same on a socket the caller made.
  static ErrorPtr Open(EventLoop* loop, std::unique_ptr<UdpSocket> sock, const SockAddr& remote,
                       CoreOptions opts, std::unique_ptr<Session>* out);
  // A session on a path that feeds it (the listener's). `from` is the local address replies leave
  // from (empty: the socket's own).
  Session(EventLoop* loop, std::unique_ptr<SessionPath> path, const SockAddr& remote,
          const SockAddr& from, CoreOptions opts, SessionEnv env, bool passive);
  // Close().
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void SetHandler(SessionHandler* h) override { handler_ = h; }

  // Starts the liveness rules in `l` now (the idle clock starts at this call).
  void SetLiveness(const Liveness& l);

  // Holding: while the owner is not ready for the conversation (the bridge dials its target), the
  // datagrams from the peer are kept aside instead of fed to the core, so that nothing is
  // acknowledged that may never be delivered. Each is copied into a pool buffer; beyond kHoldLimit
  // (or longer than a pool buffer) they are dropped, and the peer sends them again. No timer runs
  // meanwhile, so nothing is sent unless the owner writes, and liveness waits too: the owner
  // bounds the hold.
  static constexpr size_t kHoldLimit = 32;
  void HoldInput();
  // Feeds what was held, in arrival order, and goes on as usual; the idle clock restarts now. The
  // handler hears of the outcome from inside this call, as from an arriving datagram, and may
  // destroy the session there. No effect when not holding.
  void ReleaseInput();
  size_t Held() const { return held_.size(); }

  // The session as one conversation (the core's own): bytes received, as ConnCore::Read; 0 when
  // none is ready.
  size_t Read(std::span<uint8_t> buf) override;
  // Queues all of bufs when the window has room, else 0 (OnWritable follows once it has).
  size_t Write(std::span<const std::span<const uint8_t>> bufs) override;
  size_t Write(std::span<const uint8_t> buf);
  bool Readable() const override { return core_.Readable(ConnCore::kOwn); }
  bool Writable() const override { return !closed_ && core_.Writable(ConnCore::kOwn); }
  int WaitSnd() const override { return core_.WaitSnd(ConnCore::kOwn); }
  // Why the session cannot go on (what OnSessionError said), or null.
  ErrorPtr Failure() const override { return failure_; }

  // One last flush of what the windows allow, then every buffer released, the timer cancelled and
  // the path left (a dialed session's socket closed). Idempotent.
  void Close() override;

  // The one way to act on the core from outside (an association's streams): runs f(core, now),
  // then sends what the call queued and re-arms the timer. After Close the core refuses writes
  // and sends nothing, and nothing is flushed.
  template <class F>
  std::invoke_result_t<F, ConnCore&, uint32_t> Call(F&& f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F, ConnCore&, uint32_t>>) {
      f(core_, loop_->NowMs());
      if (!closed_) AfterCall();
    } else {
      auto r = f(core_, loop_->NowMs());
      if (!closed_) AfterCall();
      return r;
    }
  }
  bool Closed() const { return closed_; }

  // Tuning. The socket buffer sizes are refused (errInvalidOp) on a listener's session: the
  // listener's owner sizes the shared socket.
  void SetStreamMode(bool enable) { core_.SetStreamMode(enable); }
  void SetWindowSize(int sndwnd, int rcvwnd) { core_.SetWindowSize(sndwnd, rcvwnd); }
  void SetNoDelay(const NoDelayTuning& t);
  bool SetMtu(int mtu) { return core_.SetMtu(mtu); }
  void SetACKNoDelay(bool nodelay) { core_.SetACKNoDelay(nodelay); }
  void SetPacing(bool on) { core_.SetPacing(on); }
  // Sending redundancy (ConnCore::SetFec, SetAdaptiveFec): false when refused.
  bool SetFec(int dataShards, int parityShards) { return core_.SetFec(dataShards, parityShards); }
  bool SetAdaptiveFec(bool enable) { return core_.SetAdaptiveFec(enable); }
  ErrorPtr SetReadBuffer(int bytes);
  ErrorPtr SetWriteBuffer(int bytes);

  uint32_t GetConv() const { return core_.conv(); }
  // Some datagram from the peer has been taken (ConnCore::HeardPeer).
  bool HeardPeer() const override { return core_.HeardPeer(); }
  SockAddr LocalAddr() const;
  const SockAddr& RemoteAddr() const { return remote_; }
  EventLoop* Loop() const { return loop_; }
  ConnCore& Core() { return core_; }  // tests and stats
  SessionStats Stats() const;

  // The path hands each datagram from the peer here (a dialed session's own socket calls it too).
  void PacketInput(std::span<uint8_t> datagram);
  // Around the datagrams of one receive batch: the handler hears once, at the end, what they
  // changed, so a relay hands its socket what they brought in one write instead of one per
  // datagram. EndInputBatch may destroy the session (through its handler).
  void BeginInputBatch();
  void EndInputBatch();
  bool InInputBatch() const { return batching_; }
  // The peer's address changed (a roaming gateway, a NAT that rebound): replies go to `remote`
  // (in the socket's form) from `from` from now on, and the path routes its datagrams here.
  void MoveTo(const SockAddr& remote, const SockAddr& from);
  // A dialed session moves to `remote` (another port of its peer, usually) and to a fresh local
  // socket, so that the path between sees a new flow; the core and its streams go on unaware.
  // What was lost once on a timeout is sent again at once (ConnCore::PathMoved). The socket left
  // is read for kHopDrain, for the datagrams already on their way to it, then closed. A listener's
  // session refuses (errInvalidOp): its peer moves, not it.
  static constexpr std::chrono::milliseconds kHopDrain{1000};
  ErrorPtr Hop(const SockAddr& remote);
  // The path failed or went away: tell the handler once.
  void PathError(const ErrorPtr& err);

 private:
  PoolBuffer GetBuffer() override;
  void Write(PoolBuffer datagram) override;
  // After every core call: send what it queued and re-arm the timer.
  void AfterCall();
  // After input or a timer pass: tell the handler what changed.
  void Notify(bool wasWritable, bool hadInFlight);
  void OnTimer();
  // The reason the session is over by its liveness rules, once; null otherwise.
  ErrorPtr LivenessError(uint32_t now);
  // What the peer's clock answer says, for a person.
  std::string ClockDiffers(uint64_t peerMs) const;

  EventLoop* const loop_;
  const SessionEnv env_;
  std::unique_ptr<SessionPath> path_;
  SockAddr remote_;  // in the socket's form
  SockAddr from_;
  ConnCore core_;
  Timer timer_;
  SessionHandler* handler_ = nullptr;
  Liveness liveness_;
  std::vector<PoolBuffer> held_;
  bool holding_ = false;
  // Inside a receive batch; whether a datagram of it was fed, and what notify compares against.
  bool batching_ = false;
  bool batchFed_ = false;
  bool batchWasWritable_ = false, batchHadInFlight_ = false;
  bool closed_ = false;
  ErrorPtr failure_;  // told to the handler once
  bool passive_ = false;
  Lifeline lifeline_;  // watched while the handler runs, so a callback may destroy us
  const TimePoint born_ = loop_->Now();
  size_t openIndex_ = 0;  // where this session is in its thread's list of open sessions
  friend class OpenSessions;
};

}  // namespace vantrel
