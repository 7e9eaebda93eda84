// UDPSession: one connection core (engine, FEC, sealed header; conn_core.h) bound to one UDP
// socket and one remote address, offered as a byte stream (StreamConn) with deadlines.
//
// Threads. Each session has one reader thread (it reads the socket and feeds the core) and an
// update chain on sessionSched() (it advances the core at the interval the engine asks for). Both
// start when the session is dialed. The session lock `mu_` guards the core and everything below it
// that changes; it is held only for short steps and nobody waits on a signal, a deadline or a peer
// while holding it. The core's datagrams are collected into `txqueue_` while the lock is held and
// sent (`uncork`) before it is released, so one session's datagrams leave in order and never from
// two threads at once. Known debt: the reader unseals under the lock, and the update chain keeps
// its beat while the core is idle; event loops are to replace both threads.
//
// A listener's sessions (listener.h) have no reader thread: the listener reads the socket they
// share and feeds them.
//
// Lifetime. The session is shared by its user, its update chain (which holds a shared_ptr until
// the first pass after Close) and its reader thread (which uses the session only while it runs;
// Close joins it). A session must be closed: an unclosed session keeps its thread, its socket and
// its update chain for ever, like an unclosed socket.
//
// Buffers. The core builds outgoing datagrams in txBufferPool() buffers that the session's packet
// writer takes into txqueue_ without a copy; uncork sends them and gives them back, sent or not.
// Segment payloads are owned by the core; Close returns those of unsent and unacknowledged data
// (data not yet acknowledged is then lost).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/buffer_pool.h"
#include "base/signal.h"
#include "base/stream_conn.h"
#include "base/thread.h"
#include "kcp/conn_core.h"
#include "kcp/tx.h"
#include "kcp/udpconn.h"

namespace vantrel {

class BlockCrypt;
class Listener;

class UDPSession : public StreamConn, public std::enable_shared_from_this<UDPSession> {
 public:
  ~UDPSession() override;

  // StreamConn. All are thread-safe.
  //
  // Read returns data already received before any error, including after Close. It returns 0
  // with no error only for an empty buf. Errors: errTimedOut (deadline passed while waiting),
  // errPipeClosed (closed and nothing left), or the reader thread's socket error.
  IoResult Read(std::span<uint8_t> buf) override;
  // Write queues all of buf and flushes, waiting only while the send window is full. Errors
  // (with n = 0): errPipeClosed, errTimedOut, or the first socket send error of the session.
  IoResult Write(std::span<const uint8_t> buf) override;
  // Write of several buffers as one call.
  IoResult WriteBuffers(std::span<const std::span<const uint8_t>> bufs);
  // Sends what the windows allow one last time, drops the rest, closes the socket and joins the
  // reader thread. Wakes blocked Read/Write at once. The second and later calls return
  // errPipeClosed and change nothing.
  ErrorPtr Close() override;
  SockAddr LocalAddr() const override;
  SockAddr RemoteAddr() const override;
  // One deadline for both directions (kNoDeadline: none). A Read or Write already waiting sees
  // the new value at once; a past deadline makes it return errTimedOut unless data or window
  // room is there.
  ErrorPtr SetDeadline(TimePoint t) override;

  // Setters, each under the session lock; none sends anything.
  void SetStreamMode(bool enable);
  void SetWindowSize(int sndwnd, int rcvwnd);
  ErrorPtr SetReadBuffer(int bytes);
  ErrorPtr SetWriteBuffer(int bytes);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  // false, and nothing changed, above 1500 bytes or when the control block refuses the value.
  bool SetMtu(int mtu);
  void SetACKNoDelay(bool nodelay);

  // The conversation number (random, chosen when dialed).
  uint32_t GetConv() const { return conv_; }
  // Segments written and not yet acknowledged by the peer (queued or in flight); 0 once the peer
  // has everything. Under the session lock.
  int WaitSnd();

 private:
  friend ErrorPtr DialWithOptions(std::string_view raddr, std::shared_ptr<BlockCrypt> block,
                                  int dataShards, int parityShards,
                                  std::shared_ptr<UDPSession>* out);
  friend struct SessionInternals;  // tests only
  friend class Listener;           // makes, feeds and forgets sessions of its own
  struct Private {};

 public:
  // Use Dial/DialWithOptions.
  UDPSession(Private, uint32_t conv, int dataShards, int parityShards,
             std::shared_ptr<UDPConn> conn, const SockAddr& remote,
             std::shared_ptr<BlockCrypt> block);

 private:
  static ErrorPtr newUDPSession(uint32_t conv, int dataShards, int parityShards,
                                std::unique_ptr<UDPConn> conn, const SockAddr& remote,
                                std::shared_ptr<BlockCrypt> block,
                                std::shared_ptr<UDPSession>* out);
  // A session of listener `l` for the peer `remote`: it shares the listener's socket `conn`
  // (never closed here), sends through `tx`, starts no reader (the listener feeds packetInput)
  // and leaves the listener in Close. Counted in PassiveOpens.
  static std::shared_ptr<UDPSession> newListenerSession(uint32_t conv, std::shared_ptr<Listener> l,
                                                        std::shared_ptr<UDPConn> conn,
                                                        std::unique_ptr<batchConn> tx,
                                                        const SockAddr& remote);

  // Signalling; none blocks. The error forms store only the first error and then close the
  // matching signal, so whoever sees the signal closed finds the error.
  void notifyReadEvent() { chReadEvent_.Notify(); }
  void notifyWriteEvent() { chWriteEvent_.Notify(); }
  void notifyReadError(ErrorPtr err);
  void notifyWriteError(ErrorPtr err);
  // The wait of a Read or Write that found nothing to do, with mu_ not held: for `event`, the
  // close, the direction's socket error (`failed`, its error in `failure`) or `deadline`. Null
  // when the caller should look again; otherwise the error it returns.
  ErrorPtr waitFor(Signal& event, ClosedSignal& failed, const ErrorSlot& failure,
                   TimePoint deadline);

  // Outbound path (tx.cpp). All with mu_ held. The core calls the writer from inside its own
  // calls; the writer only queues (no copy: the buffer itself goes into txqueue_), uncork sends.
  class TxWriter final : public PacketWriter {
   public:
    explicit TxWriter(UDPSession& s) : s_(s) {}
    PoolBuffer GetBuffer() override;
    void Write(PoolBuffer datagram) override;

   private:
    UDPSession& s_;
  };
  void uncork();
  void tx(std::span<batchMsg> queue);
  void defaultTx(std::span<batchMsg> queue);
  // One pass of the periodic update, on a sessionSched() worker; schedules the next pass.
  void update();

  // Inbound path (readloop.cpp), on the reader thread (the listener's, for its sessions).
  void readLoop();
  void defaultReadLoop();
  bool acceptSource(const SockAddr& from);
  void packetInput(std::span<uint8_t> data);
  // With mu_ held: wakes a reader when a message (even an empty one) is there and a writer when
  // the window has room.
  void notifyAfterInput();

  // Fixed at creation.
  const uint32_t conv_;
  const std::shared_ptr<UDPConn> conn_;  // shared with the listener for a listener's session
  const SockAddr remote_;
  std::shared_ptr<Listener> l_;       // the listener that made the session; null when dialed
  std::unique_ptr<batchConn> xconn_;  // null: one datagram per call

  // Guarded by mu_.
  std::mutex mu_;
  TxWriter writer_{*this};
  std::unique_ptr<ConnCore> core_;  // made in the constructor, never null
  TimePoint rd_{}, wd_{};
  std::vector<batchMsg> txqueue_;
  std::vector<PoolBuffer> txbufs_;  // owners of txqueue_'s buffers, index for index
  ErrorPtr xconnWriteError_;        // set once batched sending proved unavailable

  // Safe by themselves.
  ClosedSignal die_;
  Signal chReadEvent_, chWriteEvent_;
  ErrorSlot socketReadError_, socketWriteError_;
  ClosedSignal chSocketReadError_, chSocketWriteError_;

  Thread reader_;  // joined by Close (or the destructor)
};

// Dials raddr ("host:port") with no cipher and no FEC. No packet is exchanged: it succeeds as
// soon as the socket is open. A name with both IPv4 and IPv6 addresses is reached over IPv4.
ErrorPtr Dial(std::string_view raddr, std::shared_ptr<UDPSession>* out);
// The same with an optional packet cipher (block may be null) and FEC (both counts > 0 to
// encode; a session always decodes FEC datagrams its peer sends).
ErrorPtr DialWithOptions(std::string_view raddr, std::shared_ptr<BlockCrypt> block, int dataShards,
                         int parityShards, std::shared_ptr<UDPSession>* out);

}  // namespace vantrel
