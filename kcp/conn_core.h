// ConnCore: one connection of the transport with no threads, sockets or clock of its own: the KCP
// engine, the FEC encoder and decoder, the sealed header and the counters, driven by calls.
//
//   Input(datagram, now)        a datagram arrived from the peer
//   Write(conv, bytes, now)     the user writes to a conversation; Read(conv, buf, now) reads
//   Advance(now)                time passed; flushes what is due
// After any of them, Delay(now) says when Advance is due next, or kIdle when nothing is due until
// the next Input, Write or Read (no data in flight, no acknowledgement owed, no window probe, no
// keepalive or idle deadline): an idle connection is not woken on a fixed beat, only once per
// keepalive period when one is set.
//
// Liveness: the core knows when it last sent a datagram and last heard one from its peer. It sends
// the keepalive itself (from Advance) and reports the idle deadline and the engine's dead mark;
// what to do about a silent peer or a dead link is its owner's decision.
//
// `now` is the transport's 32-bit millisecond clock (its session's loop's NowMs() in production,
// anything in tests); the core never reads a clock itself. Datagrams leave through the
// PacketWriter, whose pool buffers the engine writes into directly. Pool and counters are passed
// in and must outlive the core.
//
// Ownership. Input's datagram stays the caller's (it is decrypted in place when sealed; nothing is
// kept). Write copies the bytes into segment payloads (pool buffers owned by the engine until the
// peer acknowledges them or Close); Read copies out. A datagram handed to PacketWriter::Write is
// the writer's. FEC parity is copied out of the encoder's own storage into writer buffers. Rebuilt
// FEC shards are pool buffers owned by the core only while their segments are applied.
//
// Wire: a data datagram is [sealed header 20][FEC header 8][KCP segments], each header present
// when configured; with FEC, a group's parity datagrams ([sealed header 20][FEC header 6][parity])
// follow the data datagram that completed it. fec.h and entropy.h give the layouts. With a key
// (CoreOptions::aead) every datagram is sealed by the AEAD instead of the sealed header:
// [number 8][FEC header][KCP segments or parity][salt 16 while carried][tag 16] (aead.h).
//
// Thread safety: none. One owner (a session on one loop, or a test) makes every call. The writer
// is called only from inside Input, Write, Advance and Close, and must not call back into the core.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/buffer_pool.h"
#include "kcp/aead.h"
#include "kcp/fec_policy.h"

namespace vantrel {

class BlockCrypt;
class Entropy;
class KCP;
class Pacer;
class fecDecoder;
class fecEncoder;
struct Snmp;

// Where finished datagrams go.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // A buffer for the next datagram (capacity datagramLimit; its length and contents do not
  // matter). The core writes the datagram into it and hands it to Write, or drops it (back to its
  // pool) unused. Must not return an empty handle (the core would fall back on its own pool).
  virtual PoolBuffer GetBuffer() = 0;
  // Takes one finished datagram (its length is the datagram's). The buffer is the writer's from
  // now on: it sends it at once or queues it until its owner flushes; either way the core never
  // touches it again.
  virtual void Write(PoolBuffer datagram) = 0;
};

// The engine's timing: each field below 0 leaves its setting as it is.
struct NoDelayTuning {
  int nodelay = -1;   // 1: a 30 ms least retransmission timeout and a gentler back-off
  int interval = -1;  // ms between flushes, 10 to 5000
  int resend = -1;    // resend a segment skipped by this many acknowledgements (0: never early)
  int nc = -1;        // 1: no congestion window
};

struct CoreOptions {
  uint32_t conv = 0;
  int dataShards = 0, parityShards = 0;  // both > 0: send FEC; the core always decodes FEC
  std::shared_ptr<BlockCrypt> block;     // null: no sealed header
  // This connection's own packet protection under a pre-shared key (PacketAead::Dial, or an
  // AeadAcceptor's), taken over by the core; `block` is ignored then. Null: plain datagrams.
  std::unique_ptr<PacketAead> aead;
  // An association (see "Streams" below): the dialer opens streams, the acceptor takes those its
  // peer opens; conv is ignored. kNone: one conversation, conv.
  enum class Streams { kNone, kOpen, kAccept };
  Streams streams = Streams::kNone;
  size_t maxStreams = 0;  // kAccept: streams beyond this many are reset as they open; 0: no cap
};

class ConnCore {
 public:
  static constexpr uint32_t kIdle = UINT32_MAX;

  ConnCore(CoreOptions opts, PacketWriter& writer, BufferPool& pool, Snmp& snmp);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  // A datagram from the peer (the caller checked its source). Unseals (opens it in place, with a
  // key; one that is not authentic, truncated or replayed is dropped and counted in InCsumErrors
  // before anything in it is read), decodes FEC, feeds the engine. Acknowledgements leave at the
  // next Advance: with ACK no-delay that is due at once (Delay 0), so the acknowledgements of every
  // datagram that arrived in one batch share datagrams instead of one each; else at the engine's
  // next flush. A datagram that acknowledges the oldest data in flight flushes in full at once (new
  // data may go). Garbage is dropped and counted, never an error.
  void Input(std::span<uint8_t> datagram, uint32_t now);
  // Conversations. Every byte the user moves belongs to one: kOwn, the connection's own (the one
  // conversation of a plain connection, whose wire conv is CoreOptions::conv; an association's
  // control conversation), or a stream of an association (numbered from 1, see "Streams"). Each
  // call names it; an unknown one is kClosed.
  static constexpr uint32_t kOwn = 0;
  // What a read or write did: moved bytes (kOk), or why it moved none.
  enum class IoStatus : uint8_t {
    kOk,
    kBlocked,  // nothing to read yet, or no room in the send window: wait for news
    kEnded,    // read: the peer's end has been read; write: our end is already marked
    kReset,    // the stream was reset by the peer; nothing more moves either way
    kClosed,   // the connection is closed, or the conversation unknown or let go
  };
  struct Io {
    size_t bytes = 0;
    IoStatus status = IoStatus::kBlocked;
  };
  // When Writable(conv): queues all of `bufs`, cut into segments of at most mss bytes (however
  // many that takes), and flushes; the bytes queued. Otherwise queues nothing and says why.
  Io Write(uint32_t conv, std::span<const std::span<const uint8_t>> bufs, uint32_t now);
  // Copies the next received bytes into buf. In stream mode as many segments as fit, else one
  // message; a message longer than buf is handed out over several calls. An empty message is a
  // stream's end (kEnded once every byte before it is out); the own conversation skips them. May
  // make a window update due (see Delay). Keeps working after Close for what had arrived.
  Io Read(uint32_t conv, std::span<uint8_t> buf, uint32_t now);
  // Flushes what is due at `now`: acknowledgements, retransmissions, window probes.
  void Advance(uint32_t now);
  // Milliseconds from `now` until Advance is due (0: overdue), or kIdle. Due (at most the
  // engine's interval after the latest flush) while data is queued or unacknowledged, an
  // acknowledgement is owed, a window probe or update is pending, or the peer's window is closed;
  // also when the keepalive or the idle deadline comes, or an FEC group that adaptive mode left
  // open must be completed, whichever is first.
  uint32_t Delay(uint32_t now) const;

  // Read would hand out bytes, take an empty message out of the way, or report a stream's end.
  bool Readable(uint32_t conv) const;
  // Write would queue: the segments waiting are fewer than both the send window and the peer's
  // advertised window (and the conversation and the core are open, a stream's end not marked).
  bool Writable(uint32_t conv) const;
  int WaitSnd(uint32_t conv) const;  // segments written and not yet acknowledged
  // The engine's mark: a segment was sent dead_link times without an acknowledgement. Input takes
  // the mark away when the peer acknowledges new data (snd_una moves): the link delivers, and the
  // engine marks it again should another segment get there.
  bool Dead() const;
  // The link is dead: the mark is set and the peer has been silent for at least the engine's RTO
  // and kDeadLinkQuietMs (or has never been heard). The mark alone is not enough: under heavy loss
  // a segment is fast-retransmitted dead_link times within a second while acknowledgements of
  // later segments keep coming. A peer that is really gone has usually been silent for longer by
  // the time a segment has been sent dead_link times on timeouts (21 s at the relays' initial
  // RTO), and a short outage of a live path (a roaming Wi-Fi, a stalled peer) is survived.
  static constexpr uint32_t kDeadLinkQuietMs = 5000;
  bool LinkDead(uint32_t now) const;
  // The path moved (a roaming peer, or a hop to another port): what was already lost once on a
  // timeout goes again at the next Advance instead of after its back-off (KCP::ResendLostNow).
  void PathMoved(uint32_t now);

  // Keepalive: once `ms` have passed since the last datagram sent, Advance sends a window tell (a
  // segment every peer of this protocol takes and ignores; it also keeps NAT mappings open). None
  // before the first datagram: there is no path to keep open yet, and a peer must learn of a
  // conversation from its data, not from a tell. 0 (the default) turns it off. Sends nothing now.
  void SetKeepalive(uint32_t ms) { keepalive_ = ms; }
  // Idle timeout: the peer counts as silent once `ms` have passed since the later of its last
  // datagram and `now`. A datagram counts (here and for LinkDead) when it passes the seal check
  // and the engine takes all of it as this conversation's, or it is an FEC parity shard. 0 (the
  // default) turns it off. `ms` below 2^31 (about 24 days), like the keepalive.
  void SetIdleTimeout(uint32_t ms, uint32_t now);
  // The idle timeout is set and has passed with nothing heard from the peer.
  bool IdleExpired(uint32_t now) const;
  uint32_t IdleTimeout() const { return idle_; }

  // One last flush of what the windows allow, then every payload and FEC buffer back to the pool.
  // Write, Input and Advance do nothing afterwards and Delay is kIdle; Read goes on.
  void Close(uint32_t now);
  bool Closed() const { return closed_; }

  // Tuning; none sends anything.
  void SetStreamMode(bool enable);
  void SetWindowSize(int sndwnd, int rcvwnd);
  void SetNoDelay(const NoDelayTuning& t);
  // `mtu` bounds every datagram on the wire. With a key the engine gets mtu less what sealing
  // appends (tag and salt), so that sealed datagrams stay within it. False (nothing changed)
  // above datagramLimit or when the engine refuses.
  bool SetMtu(int mtu);
  void SetACKNoDelay(bool nodelay) { ackNoDelay_ = nodelay; }
  // Sending at the rate the path delivers (KCP::SetPacing). Set after the MTU.
  void SetPacing(bool on);

  // Sending redundancy, on a live connection (conn_core_fec.cpp). A change takes effect between
  // two FEC groups, never inside one, and the new layout's numbering starts at a multiple of its
  // group size, the previous layout's and the peer's period-detector length (258): a decoder that
  // learns layouts from the traffic (any peer of this protocol) then finds no group that mixes
  // the two layouts, and measures the new one within about two groups.
  //
  // SetFec(d, p): send p parity datagrams behind every d data datagrams; (0, 0) stops FEC (plain
  // datagrams from the next group boundary on). Turns adaptive mode off. Framing needs 8 bytes
  // of every datagram: a core made without FEC reserves them at the first call that needs them,
  // and refuses (false, nothing changed) when a segment already cut would no longer fit; once
  // reserved they stay reserved (datagrams without FEC are sent without them). Also false for
  // counts the coder refuses (one of them 0, a negative one, a group beyond 256).
  bool SetFec(int dataShards, int parityShards);
  // Adaptive mode: a FecPolicy chooses the layout from what this core measures (evaluated from
  // Write and Advance, at most every evalMs), only datagrams that carry data are framed
  // (acknowledgements go plain: a lost one costs no latency), and a group left partly filled for
  // the policy's fill budget is completed with fillers (window tells, which every peer takes and
  // ignores) so its parity leaves; Delay reports that moment. Starts with no parity. Off: the
  // layout in use stays, as if set by SetFec. False when the 8 bytes cannot be reserved (see
  // SetFec). The measuring costs a walk over the segment headers of each datagram each way.
  bool SetAdaptiveFec(bool enable);
  // The layout data datagrams are framed with now ({0, 0}: none); a change waiting for the group
  // boundary is not in it yet.
  FecLayout GetFecLayout() const;
  // The layout this core's decoder has taken for the peer's FEC ({0, 0}: no decoder).
  FecLayout PeerFecLayout() const;
  // The adaptive policy (its status says what it chose and why), or null when not adaptive.
  const FecPolicy* GetFecPolicy() const;

  // Probe (an association): an empty message on the control conversation, which carries no
  // data. The peer's core acknowledges it like any segment and drops it, so it gives the path a
  // round-trip sample (PathSrtt), is resent on loss and counts toward the dead mark, and is the
  // first datagram of an association that has no stream yet. One at a time: false (nothing sent)
  // while the last is unacknowledged, without streams, or after Close.
  bool SendProbe(uint32_t now);
  // The last probe has been acknowledged (or none was sent).
  bool ProbeAnswered() const;

  // Streams. An association is one connection (one seal, one FEC coder, one keepalive and idle
  // clock) carrying many streams, each its own engine conversation: its own ordering and
  // retransmission, so a loss on one stalls no other. The engine's own conversation (conv 0, the
  // control conversation) carries only keepalives and FEC fillers. Streams are numbered by the
  // dialer, from 1 upward, never reused; the acceptor learns of one from its first data segment.
  // Every stream engine is tuned like the control engine when it is made (set the tuning first),
  // and starts from the round trip the association last measured.
  //
  // A stream ends each way with an end-of-stream mark behind its data (End); once both ends are
  // marked, read and acknowledged, the stream is finished. A reset abandons it at once
  // (KCP_CMD_RESET, sent three times over a round trip and again to any segment of the stream
  // that still comes); the peer drops its engine too. The core's table is the only record of a
  // stream's state: each way open, ended or reset (conn_core_conversation.h), and whether its
  // owner has let go of it.
  static constexpr uint32_t kControlConv = 0;
  bool CarriesStreams() const { return streamsRole_ != CoreOptions::Streams::kNone; }
  // A new stream with this number (above every earlier one), on the side that opens them. False
  // on the other side, without streams, or when the number is not above the last one.
  bool OpenStream(uint32_t id, uint32_t now);
  // Open, not reset and not let go: the owner may use it.
  bool HasStream(uint32_t id) const;
  // Streams in the table: open, reset and not yet let go, lingering.
  size_t StreamCount() const;
  // Marks the end of what this side sends on a stream, behind everything written; idempotent.
  void End(uint32_t id, uint32_t now);
  // The peer's end mark on the stream has been read: every byte before it was handed out.
  bool PeerEnded(uint32_t id) const;
  // The peer reset the stream, and its owner has not let go of it yet.
  bool WasReset(uint32_t id) const;
  // Abandons the stream (the owner is done with it): its engine and buffers go now, and the
  // peer is told unless it reset the stream itself.
  void Reset(uint32_t id, uint32_t now);
  // The owner is done with the stream. A finished one (both ends marked, read and acknowledged)
  // lingers a few retransmission timeouts to acknowledge the peer's last retransmissions, then
  // goes; one the peer reset goes now; any other is reset.
  void Release(uint32_t id, uint32_t now);
  // What happened to streams since the last call: opened by the peer (acceptor), touched by what
  // arrived (readable, writable or acknowledged may have changed), reset by the peer (its engine
  // and buffers gone; it stays in the table, reading kReset, until its owner lets it go). A stream
  // opened and reset before the call is in no list. Each list in the order it happened, without
  // repeats in `changed`.
  struct StreamNews {
    std::vector<uint32_t> opened, changed, reset;
    bool Empty() const { return opened.empty() && changed.empty() && reset.empty(); }
  };
  bool HasStreamNews() const { return !news_.Empty(); }
  void TakeStreamNews(StreamNews* out);
  // Streams the peer opened beyond maxStreams (reset at once), since the core was made.
  uint64_t StreamsRefused() const { return streamsRefused_; }

  // Datagrams (an association only): messages beside the streams, for UDP carried through the
  // tunnel. Each belongs to a flow its owner numbers; the core only carries the number. A datagram
  // is sent once and never retransmitted, in datagrams of its own that FEC groups like any other
  // (so parity repairs it), and is charged to the path's pacer as sent (it never waits for it: a
  // UDP sender paces itself). One larger than a packet's room is cut into fragments (at most
  // kMaxDatagramFragments) and rebuilt by the receiver whole or not at all: fragments wait at
  // most kReassemblyMs, for at most kReassemblyMessages datagrams and kReassemblyBytes in all,
  // the oldest partial one given up first. Order is not kept (each is handed out as it completes)
  // and a datagram is handed out at most once: the receiver remembers the numbers of the last
  // 960 it handed out and drops one that comes again.
  //
  //   fragment  a segment [conv 4 = 0][cmd 1 = 86][frg 0][wnd 2][ts 4][sn 0][una 4][len 4] (wnd
  //             and una as a window tell carries them), its payload
  //             [flow 4][number 4][index 1][count 1][the fragment's bytes], little-endian
  static constexpr size_t kMaxDatagramBytes = 65536 + 512;  // a UDP payload and a long address
  static constexpr size_t kMaxDatagramFragments = 255;
  static constexpr uint32_t kReassemblyMs = 2000;
  static constexpr size_t kReassemblyMessages = 64;
  static constexpr size_t kReassemblyBytes = 1 << 20;
  static constexpr size_t kReceivedDatagramsMax = 1024;  // waiting for TakeDatagrams
  enum class DatagramResult : uint8_t { kSent, kTooLarge, kClosed };
  // Sends `bytes` (not empty) as one datagram of `flow` now. kTooLarge beyond kMaxDatagramBytes
  // or more fragments than allowed at the current MTU; kClosed after Close or without streams.
  DatagramResult SendDatagram(uint32_t flow, std::span<const uint8_t> bytes, uint32_t now);
  struct ReceivedDatagram {
    uint32_t flow = 0;
    std::vector<uint8_t> bytes;
  };
  // Datagrams received whole and not yet taken, in the order they completed.
  bool HasDatagrams() const { return !received_.empty(); }
  // Moves them into *out (cleared first); `out`'s storage is kept for the next call.
  void TakeDatagrams(std::vector<ReceivedDatagram>* out);
  // What this core's datagrams did (the process-wide UdpCounters count the same).
  struct DatagramFigures {
    uint64_t sent = 0, fragmentsSent = 0, received = 0, rebuilt = 0, incomplete = 0;
    uint64_t dropped = 0;  // too large, duplicate, malformed or no room in the queue
  };
  const DatagramFigures& Datagrams() const { return datagramFigures_; }
  size_t DatagramsInReassembly() const { return partials_.size(); }

  // The smoothed round trip and timeout the path shows, as its conversations measured them last.
  // 0 before the first sample.
  int32_t PathSrtt() const { return path_.srtt; }
  uint32_t PathRto() const { return path_.rto; }

  uint32_t conv() const { return conv_; }
  int headerSize() const { return headerSize_; }
  bool HasFecEncoder() const { return fecEncoder_ != nullptr; }
  // The redundancy sent now: data and parity shards per group, 0 0 without FEC.
  int FecDataShards() const;
  int FecParityShards() const;
  bool HasFecDecoder() const { return fecDecoder_ != nullptr; }
  const PacketAead* Aead() const { return aead_.get(); }  // null without a key
  PacketAead* MutableAead() { return aead_.get(); }
  // With a key, on the dialing side: the peer's wall clock (ms since 1970) from its answer to a
  // start stamped too far from it (aead.h, "Clock answer"); 0 while none came. Input takes such
  // an answer instead of dropping it, and nothing else about the connection changes.
  uint64_t PeerClockMs() const { return peerClockMs_; }
  // Input has taken a datagram from the peer (see SetIdleTimeout for what counts).
  bool HeardPeer() const { return heardAny_; }
  // When Input last took a datagram from the peer; meaningful once HeardPeer.
  uint32_t LastHeard() const { return lastHeard_; }
  // Stream bytes this connection took from its writer and handed to its reader.
  uint64_t BytesWritten() const { return bytesWritten_; }
  uint64_t BytesRead() const { return bytesRead_; }
  // What the connection has in flight and has sent again, over all its engines: an
  // association's streams (those gone included, for the retransmissions), not only the control
  // conversation, which carries keepalives.
  struct SendFigures {
    uint32_t inFlight = 0;     // segments written and not yet acknowledged
    uint64_t retransmits = 0;  // segments sent again
    double pacingRate = 0;     // bytes per ms: the path's pacer's (or the conversation's); 0: none
    const Pacer* pacer = nullptr;  // that pacer, for its figures; null: none
  };
  SendFigures Figures() const;
  // The own conversation's engine, for tests and stats.
  KCP& kcp();
  const KCP& kcp() const;

 private:
  void output(PoolBuffer datagram);  // the engine's output: FEC, seal, writer
  bool Seal(PoolBuffer& datagram);   // false: it must not leave
  // Bytes in front of the FEC header that sealing fills: the AEAD's number or the sealed header.
  int SealPrefix() const;
  // FEC stage of output (conn_core_fec.cpp): frames the datagram or strips the reserved FEC bytes
  // from it; the group's parity when it completed one, else null.
  const std::vector<std::span<uint8_t>>* FecEncode(PoolBuffer& datagram);
  void FecAdvance(uint32_t now);                         // adaptive evaluation, partial-group flush
  void FecEvaluate(uint32_t now);                        // adaptive evaluation
  uint32_t FecDelay(uint32_t now) const;                 // when FecAdvance is due, or kIdle
  void FecPeerInput(std::span<const uint8_t> datagram);  // what the policy learns from input
  void FecPeerDatagram(std::span<const uint8_t> fragment);  // ... from a plain datagram's fragment
  bool FecReserve();
  void FecSwitch();
  void FecFillGroup();
  void kcpInput(std::span<uint8_t> data, uint32_t now);
  // One datagram's segments to the engine of their conversation; the engine's result (0 also
  // when the core took them itself).
  int EngineInput(std::span<const uint8_t> segments, bool direct, uint32_t now);
  bool KeepaliveDue(uint32_t now) const;

  // Datagrams (conn_core_datagrams.cpp): the fragments of one datagram segment list, then each
  // one taken in; partial datagrams given up once older than kReassemblyMs.
  void DatagramInput(std::span<const uint8_t> segments, uint32_t now);
  void FragmentInput(std::span<const uint8_t> payload, uint32_t now);
  void Deliver(uint32_t flow, std::vector<uint8_t> bytes);
  void ExpireReassembly(uint32_t now);
  // A datagram whose fragments are coming in.
  struct PartialDatagram {
    uint64_t number = 0;
    uint32_t flow = 0, firstAt = 0;
    uint8_t count = 0, got = 0;
    size_t bytes = 0;
    std::array<uint64_t, 4> have{};            // a bit per fragment index
    std::vector<std::vector<uint8_t>> pieces;  // by index
  };
  // Gives up partials_[i] (counted incomplete).
  void DropPartial(size_t i);

  // Conversations (conn_core_conversations.cpp).
  struct Conversation;
  // Where one datagram's segments go (the first segment's conv names the conversation): the own
  // engine, a stream's engine, or nowhere (null; a reset or an answer was handled here).
  KCP* EngineFor(std::span<const uint8_t> segments, bool direct, uint32_t now);
  // The conversation `conv` names (kOwn or a stream's number), or null.
  Conversation* Find(uint32_t conv) const;
  // The stream numbered `id`, or null (also for kOwn).
  Conversation* FindStream(uint32_t id) const;
  Conversation* MakeStream(uint32_t id, uint32_t now);
  void SendReset(uint32_t id);
  // Takes a stream the peer opened out of the news not yet taken; false when it was announced.
  bool ForgetUnannounced(uint32_t id);
  // The peer reset stream `s`: its engine goes, it stays in the table until its owner lets go.
  void PeerReset(Conversation& s);
  // A stream's engine is done: out of busy_, its resends counted, its payloads back to the pool
  // (and out of a shared pacer's flight).
  void ReleaseEngine(Conversation& s);
  void MarkChanged(Conversation& s);
  void MarkBusy(Conversation& s);
  // What an engine's input tells the path and, for a stream, its owner.
  void AfterEngineInput(KCP& engine);
  void AdvanceStreams(uint32_t now);
  uint32_t StreamsDelay(uint32_t now) const;
  void DropStream(uint32_t id);
  // A busy stream's engine may be due sooner: fold its due time into streamsDueAt_.
  void NoteDue(const KCP& engine);
  // The engine of conversation `conv` on the wire (the own engine's or a live stream's), or null.
  KCP* EngineOf(uint32_t conv) const;
  // Every engine: the own one and each live stream's (tuning reaches all of them).
  void ForEachEngine(const std::function<void(KCP&)>& f);
  // The path's pacer, after a flush: when no stream has more to send than it allows, the rates
  // measured until what is in flight now is delivered are the application's, not the path's.
  void NoteAppLimited();
  // The FEC layout in use changed: the path's pacer charges each data byte with its share of the
  // parity now sent, and every engine waits for the parity before it resends a hole fast.
  void FollowFecLayout();
  // Tells the streams whether to copy their interactive messages, from the loss and layout the
  // policy chose (Path::copyShortTails).
  void FollowLossForStreams();
  uint32_t RepairSpan() const;  // KCP::SetRepairSpan's count for the layout in use
  // The sender-side numbering the FEC measurement follows, one per conversation.
  struct FecSequence {
    bool snSeen = false;
    uint32_t maxSn = 0;  // the highest data segment number sent
    bool unaSeen = false;
    uint32_t peerUna = 0;  // the highest una the peer has sent
  };
  FecSequence* FecSequenceOf(uint32_t conv);
  void FecPeerUna(FecSequence& seq, uint32_t conv, uint32_t una);

  const uint32_t conv_;
  PacketWriter& writer_;
  BufferPool& pool_;
  Snmp& snmp_;
  std::shared_ptr<BlockCrypt> block_;
  std::unique_ptr<PacketAead> aead_;
  std::unique_ptr<Entropy> nonce_;  // made only with a cipher
  std::unique_ptr<Conversation> own_;  // its engine, conv_ on the wire
  std::unique_ptr<fecEncoder> fecEncoder_;
  std::unique_ptr<fecDecoder> fecDecoder_;  // made at the first FEC datagram when not configured
  struct FecControl;
  std::unique_ptr<FecControl> fec_;     // layout changes and adaptive mode; null until first used
  std::vector<PoolBuffer> fecRebuilt_;  // the decoder's output; keeps its storage
  uint64_t bytesWritten_ = 0, bytesRead_ = 0;
  int headerSize_ = 0;
  bool ackNoDelay_ = false;
  bool acksOwed_ = false;  // with ackNoDelay_: input left acknowledgements for the next Advance
  bool closed_ = false;
  // Liveness. now_ is the time of the call in progress, for output() to stamp lastSent_ with.
  uint32_t now_ = 0;
  uint32_t keepalive_ = 0, idle_ = 0;
  uint32_t lastSent_ = 0;   // valid once sentAny_
  uint32_t lastHeard_ = 0;  // valid once heardAny_
  uint32_t idleFrom_ = 0;   // the last datagram heard, or when the idle timeout was set if later
  bool sentAny_ = false, heardAny_ = false;
  uint64_t peerClockMs_ = 0;

  const CoreOptions::Streams streamsRole_;
  const size_t maxStreams_;
  uint64_t streamsRefused_ = 0;
  uint64_t retransmitsOfGone_ = 0;  // by the engines of streams dropped so far
  // What the path between the two ends shows, whichever conversation measured it: the round trip
  // as measured last (new streams' engines start from it), and whether a busy stream's engine had
  // declared the link dead at the last Advance. With streams, the pacer: every stream's engine
  // sends by it, so the path is paced once, not once per stream (declared before the streams,
  // whose engines point at it).
  struct Path {
    int32_t srtt = 0, rttvar = 0;
    uint32_t rto = 0;
    bool streamDead = false;
    // The streams copy their interactive messages (KCP::CopyShortTails): the path loses, and
    // its redundancy, laid out for bulk (or none), would not rebuild a lone message soon.
    bool copyShortTails = false;
    std::unique_ptr<Pacer> pacer;
  };
  Path path_;
  // The one stream table.
  std::unordered_map<uint32_t, std::unique_ptr<Conversation>> streams_;
  std::vector<Conversation*> busy_;  // streams that may have something due; the rest are idle
  std::vector<Conversation*> order_;  // this Advance's busy streams, in the order they send
  size_t nextBulk_ = 0;               // where in busy_ the next Advance's bulk turn starts
  // The earliest time a busy stream is due, as last seen (kept by every call that can make one
  // due sooner, recomputed by each Advance), so that Delay costs nothing per stream.
  uint32_t streamsDueAt_ = 0;
  bool streamsDue_ = false;
  struct PendingReset {
    uint32_t id, left, at;
  };
  std::vector<PendingReset> resets_;  // resets still to be repeated
  struct Lingering {
    uint32_t id, until;
  };
  // The heap order of lingering_: the earliest `until` on top.
  static bool LingerLater(const Lingering& a, const Lingering& b);
  std::vector<Lingering> lingering_;  // released finished streams, a heap by `until`
  // Datagrams: the next number to send, those handed out (for duplicates), partial ones
  // (oldest first), what waits for the owner.
  uint32_t nextDatagram_ = 1;
  ReplayWindow datagramsSeen_;
  std::vector<PartialDatagram> partials_;
  size_t partialBytes_ = 0;
  std::vector<ReceivedDatagram> received_;
  DatagramFigures datagramFigures_;
  ReplayWindow peerOpened_;          // acceptor: stream numbers the peer has opened
  uint32_t lastOpened_ = 0;          // dialer: the highest stream number opened
  StreamNews news_;
};

}  // namespace vantrel
