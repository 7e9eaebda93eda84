// KCP: the ARQ engine. Cuts a byte stream (or messages) into numbered segments, packs them into
// datagrams, acknowledges, retransmits and reorders them, estimates the round-trip time and keeps
// a congestion window.
//
// Guarantees: the engine is pure. It does no I/O, owns no timer, thread or lock, and reads no
// clock: the time (`current`, the transport's 32-bit ms clock) comes in with each Input and flush.
// Its pool and counters are given at construction. Every payload lives in one pool buffer owned by
// exactly one segment, and each datagram is built in the pool buffer that then passes to the
// output callback, so nothing copies a finished datagram. Steady state allocates nothing per
// segment (queues keep their storage, buffers come back to the pool).
// Does not guarantee: anything about a peer that lies (a datagram with our conv is believed), or
// delivery of a message with more fragments than the receiver's rcv_wnd (it waits for ever).
//
// Thread safety: none. One owner (a connection core) makes every call. The only shared state
// touched is the given Snmp (atomic adds) and BufferPool (thread-safe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/buffer_pool.h"
#include "base/clock.h"
#include "kcp/pacer.h"
#include "kcp/snmp.h"

namespace vantrel {

// Called once per finished datagram, from inside flush() (and so from inside Input). The datagram
// is all of the buffer's size(): the reserved prefix (contents unspecified; the engine never
// writes it), then whole segments. The buffer is the callee's from now on. The callee must not
// call back into the same control block.
using output_callback = std::function<void(PoolBuffer datagram)>;
// Hands the engine the buffer for its next datagram, when it has a first segment to write into
// it: a pool buffer (capacity datagramLimit; its length and contents do not matter). An empty
// handle is a caller's bug; the engine then takes a buffer from its own pool.
using BufferSource = std::function<PoolBuffer()>;

inline constexpr uint32_t KCP_HEADER_LEN = 24;
inline constexpr uint8_t KCP_CMD_PUSH = 81;
inline constexpr uint8_t KCP_CMD_ACK = 82;
inline constexpr uint8_t KCP_CMD_WND_ASK = 83;
inline constexpr uint8_t KCP_CMD_WND_TELL = 84;
// A stream of an association is abandoned (no payload, no sequence number). Only the core of an
// association sends or reads it; an engine refuses it like any unknown command.
inline constexpr uint8_t KCP_CMD_RESET = 85;
// A datagram (or a fragment of one) of an association, sent once (kcp/conn_core.h, "Datagrams").
// Likewise only an association's core sends or reads it.
inline constexpr uint8_t KCP_CMD_DATAGRAM = 86;
inline constexpr uint32_t KCP_PROBE_ASK = 1;
inline constexpr uint32_t KCP_PROBE_TELL = 2;
inline constexpr uint32_t KCP_MTU_DEFAULT = 1400;
inline constexpr uint32_t KCP_MTU_MIN = 50;
inline constexpr uint32_t KCP_WND_DEFAULT = 32;
inline constexpr uint32_t KCP_RTO_DEFAULT = 200;
inline constexpr uint32_t KCP_RTO_MIN = 100;
inline constexpr uint32_t KCP_RTO_NODELAY_MIN = 30;
inline constexpr uint32_t KCP_RTO_MAX = 60000;
inline constexpr uint32_t KCP_INTERVAL_DEFAULT = 100;
inline constexpr uint32_t KCP_INTERVAL_MIN = 10;
inline constexpr uint32_t KCP_INTERVAL_MAX = 5000;
inline constexpr uint32_t KCP_SSTHRESH_INIT = 2;
inline constexpr uint32_t KCP_SSTHRESH_MIN = 2;
inline constexpr uint32_t KCP_DEAD_LINK = 20;
inline constexpr uint32_t KCP_PROBE_WAIT_INIT = 7000;
inline constexpr uint32_t KCP_PROBE_WAIT_MAX = 120000;
inline constexpr uint32_t KCP_FRAGMENTS_MAX = 255;
inline constexpr uint32_t KCP_STATE_DEAD = 0xFFFFFFFF;
// The largest window a header can carry; a bigger rcv_wnd is advertised as this.
inline constexpr uint32_t KCP_WND_ADVERTISE_MAX = 0xFFFF;

// Little-endian codecs: each writes/reads at p and returns p advanced past the field.
uint8_t* ikcp_encode8u(uint8_t* p, uint8_t c);
uint8_t* ikcp_encode16u(uint8_t* p, uint16_t w);
uint8_t* ikcp_encode32u(uint8_t* p, uint32_t l);
const uint8_t* ikcp_decode8u(const uint8_t* p, uint8_t* c);
const uint8_t* ikcp_decode16u(const uint8_t* p, uint16_t* w);
const uint8_t* ikcp_decode32u(const uint8_t* p, uint32_t* l);
// The same as values, for reading a field in place.
inline uint16_t ikcp_read16u(const uint8_t* p) {
  uint16_t w;
  ikcp_decode16u(p, &w);
  return w;
}
inline uint32_t ikcp_read32u(const uint8_t* p) {
  uint32_t l;
  ikcp_decode32u(p, &l);
  return l;
}

// A segment's header as it travels: 24 bytes, little-endian, in this order, then len payload
// bytes. The engine, the FEC measurement, the listener's admission and the test fixtures all read
// and write headers through these three functions.
struct SegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0, frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0, sn = 0, una = 0, len = 0;
};
// Writes h at p (KCP_HEADER_LEN bytes) and returns p advanced past it.
uint8_t* EncodeSegmentHeader(const SegmentHeader& h, uint8_t* p);
// The header at the front of d; false when d is shorter than a header.
bool DecodeSegmentHeader(std::span<const uint8_t> d, SegmentHeader* h);
// The header at the front of d when d begins with a well-formed segment: a known command and a
// payload length that fits in d. False otherwise.
bool PeekSegment(std::span<const uint8_t> d, SegmentHeader* h);

inline uint32_t _imin_(uint32_t a, uint32_t b) { return a <= b ? a : b; }
inline uint32_t _imax_(uint32_t a, uint32_t b) { return a >= b ? a : b; }
inline uint32_t _ibound_(uint32_t lower, uint32_t middle, uint32_t upper) {
  return _imin_(_imax_(lower, middle), upper);
}

// One segment in memory. The first seven fields are the wire header.
struct segment {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;  // time of the latest transmission (the caller's `current`)
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t rto = 0;       // this segment's current retransmission timeout
  uint32_t xmit = 0;      // transmissions so far
  uint32_t resendts = 0;  // when it is due for retransmission
  uint32_t fastack = 0;   // later segments acknowledged since its latest transmission
  uint32_t acked = 0;     // 1 once acknowledged by sn; its payload is then already released
  PaceStamp pace;         // what its latest transmission saw (kept only with a pacer)
  PoolBuffer data;        // payload; empty once released
};

struct ackItem {
  uint32_t sn, ts;
};

// A zeroed segment whose payload is the first `size` bytes (size <= datagramLimit) of a buffer
// from `pool`.
segment newSegment(BufferPool& pool, size_t size);
// Gives seg's payload back to the pool (if it holds one) and leaves it empty.
void delSegment(segment& seg);

// A FIFO in one vector whose front is dropped by advancing a start index. remove_front never
// allocates; pushes reuse the dropped slots before the vector would grow, so once the storage has
// reached the peak length nothing is allocated again.
template <typename T>
class FrontQueue {
 public:
  size_t size() const { return items_.size() - head_; }
  bool empty() const { return items_.size() == head_; }
  T& operator[](size_t i) { return items_[head_ + i]; }
  const T& operator[](size_t i) const { return items_[head_ + i]; }
  T& front() { return items_[head_]; }
  T& back() { return items_.back(); }
  const T& front() const { return items_[head_]; }
  const T& back() const { return items_.back(); }
  T* begin() { return items_.data() + head_; }
  T* end() { return items_.data() + items_.size(); }
  const T* begin() const { return items_.data() + head_; }
  const T* end() const { return items_.data() + items_.size(); }
  // Storage usable without allocating.
  size_t capacity() const { return items_.capacity() - head_; }

  void push_back(T&& v) {
    if (items_.size() == items_.capacity() && head_ > 0) Compact();
    items_.push_back(std::move(v));
  }
  // Inserts before the entry at index pos (pos == size() appends).
  void insert(size_t pos, T&& v) {
    if (items_.size() == items_.capacity() && head_ > 0) {
      Compact();
    }
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(head_ + pos), std::move(v));
  }
  // Drops the first n entries (n <= size()). Whatever they still own is released now.
  void remove_front(size_t n) {
    for (size_t i = head_; i < head_ + n; ++i) items_[i] = T{};
    head_ += n;
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ > items_.capacity() / 2) {
      Compact();
    }
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  void Compact() {
    size_t n = size();
    std::move(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), items_.begin());
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(n), items_.end());
    head_ = 0;
  }

  std::vector<T> items_;
  size_t head_ = 0;
};

// The control block. Fields keep their protocol names and are public: the core reads snd_wnd,
// rmt_wnd, mss and sets stream; tests inspect the rest.
class KCP {
 public:
  // Payloads come from `pool` and counts go to `snmp`; both must outlive the block. Datagrams are
  // built in buffers from `source`, or from `pool` when it is empty.
  KCP(uint32_t conv, output_callback output, BufferPool& pool, Snmp& snmp,
      BufferSource source = nullptr);
  // The same with the process-wide txBufferPool() and sharedSnmp().
  KCP(uint32_t conv, output_callback output);
  KCP(const KCP&) = delete;
  KCP& operator=(const KCP&) = delete;

  // Queues data: one message in message mode, more bytes of the stream in stream mode.
  // 0 queued; -1 data empty; -2 more than KCP_FRAGMENTS_MAX segments needed (in stream mode the
  // bytes that topped up the last queued segment stay queued).
  int Send(std::span<const uint8_t> data);
  // Queues the end of the stream: an empty data segment, sequenced, acknowledged and resent like
  // any other. Only streams of an association carry it (their data segments are never empty
  // otherwise); nothing may be sent behind it.
  void SendEnd();
  // Size of the next complete message in rcv_queue, or -1 when there is none.
  int PeekSize() const;
  // Copies the next complete message to the start of buffer and returns its size; -1 none ready;
  // -2 buffer too short (nothing removed).
  int Recv(std::span<uint8_t> buffer);
  // Applies one received datagram (the core's own headers already stripped) at time `current`.
  // direct: straight from the wire (not rebuilt by FEC). A datagram whose acknowledgements move
  // snd_una flushes in full at once (new data may go); otherwise ackNoDelay sends the owed
  // acknowledgements at once, and without it they wait for the next flush.
  // 0 ok; -1 too short or foreign conv; -2 a segment's len runs past the datagram or past what a
  // pool buffer can hold; -3 unknown cmd. Segments before a faulty one stay applied.
  int Input(std::span<const uint8_t> data, bool direct, bool ackNoDelay, uint32_t current);
  // Emits acknowledgements, window commands and due data segments through output at time
  // `current`. Returns the milliseconds until the next call is needed (at most interval); a full
  // flush (not acksOnly) also records that moment in ts_flush. afterAck: called because an
  // acknowledgement made room, before the application could queue more.
  uint32_t flush(bool acksOnly, uint32_t current, bool afterAck = false);

  // false (and no change) when n would leave no payload room, or when a segment already cut would
  // no longer fit a datagram.
  bool ReserveBytes(int n);
  // false (and no change) below KCP_MTU_MIN, above datagramLimit, when the reserved prefix would
  // leave no payload room, or when a segment already cut would no longer fit a datagram.
  bool SetMtu(int mtu);
  // Values > 0 replace snd_wnd / rcv_wnd.
  void WndSize(int sndwnd, int rcvwnd);
  // Negative arguments leave their field alone; interval is clamped into [10, 5000].
  void NoDelay(int nodelay, int interval, int resend, int nc);
  // On: data leaves at the rate the path delivers (see kcp/pacer.h); off: as the windows allow.
  // Takes the current MTU's segment size as the pacer's unit.
  void SetPacing(bool on);
  // Paces by `shared` (owned elsewhere, outliving this engine; null: unpaced) together with other
  // engines on the same path. Whether the path has more to send than the pacer allows is then
  // for its owner to judge (Pacer::OnAppLimited), as no one engine can tell.
  void SharePacer(Pacer* shared);
  const Pacer* GetPacer() const { return pacer_; }
  // Redundancy rebuilds a lost datagram from the rest of its group once the group's parity
  // arrives, and the rebuilt segment is acknowledged then: a hole is resent fast only after this
  // many more acknowledgements than the fast-resend threshold (the group's data datagrams less
  // one), so that what FEC will rebuild is not also sent again. 0: no redundancy.
  void SetRepairSpan(uint32_t segments) { repairSpan_ = segments; }
  // Each acknowledgement of a segment above the next one expected goes out again in the next two
  // flushes that acknowledge something. Una covers a lost acknowledgement of a segment in order,
  // nothing covers one above a hole: over a lossy return path it reads as a loss and the segment,
  // which arrived, is sent again (a tenth of all data at 10% loss). A datagram of acknowledgements
  // grows by their 24 bytes each; no new datagram is sent for them.
  void RepeatAcks(bool on) { repeatAcks_ = on; }
  // Sends a short segment that ends what was written (an interactive message: nothing queued
  // or unsent behind it) twice, the copy in a datagram of its own. For a stream beside bulk on a
  // lossy path whose redundancy is laid out for the bulk: a lost message would otherwise wait
  // for a timeout, since nothing follows it to show the loss.
  void CopyShortTails(bool on) { copyShortTails_ = on; }
  // What the latest flush sent for the first time left while the path had less to send than the
  // pacer allowed (its owner judged so, Pacer::OnAppLimited): its rate samples are the
  // application's pace, not the path's.
  void MarkLatestSentAppLimited();
  // The latest flush had something the pacer held back.
  bool HeldByPacer() const { return heldByPacer_; }
  // The sender is held back by the path, not by its application: data is queued beyond the
  // window, or cut into segments not yet sent, or the window is full (and so stops the writer).
  bool Backlogged() const {
    return !snd_queue.empty() || (!snd_buf.empty() && snd_buf.back().xmit == 0) ||
           snd_nxt - snd_una >= _imin_(snd_wnd, rmt_wnd);
  }
    // Segments queued or not yet acknowledged.
  int WaitSnd() const { return static_cast<int>(snd_buf.size() + snd_queue.size()); }
  // Releases every payload of snd_queue and snd_buf and empties both (used on close); a shared
  // pacer learns that what was in flight is gone.
  void ReleaseTX();
  // The path changed under the engine (the peer moved, or we did): every segment already resent on
  // a timeout is due again at the next flush. Those were lost on the old path, and their backed-off
  // timers would otherwise keep the stream waiting on the new one; a segment sent once keeps its
  // timer, as it may well be delivered.
  void ResendLostNow(uint32_t current);

  // Internal steps, public so that tests can drive them one at a time.
  uint8_t* encode(const segment& seg, uint8_t* ptr);
  void shrink_buf();
  void ack_push(uint32_t sn, uint32_t ts) { acklist.push_back(ackItem{sn, ts}); }
  uint16_t wnd_unused() const;
  int parse_una(uint32_t una, uint32_t current);
  bool parse_ack(uint32_t sn, uint32_t current);  // true: it acknowledged something new
  void parse_fastack(uint32_t sn, uint32_t ts);
  // Stores a data segment (header fields in seg, bytes in payload) in rcv_buf; true when it brought
  // nothing new and was not stored.
  bool parse_data(segment& seg, std::span<const uint8_t> payload);
  void update_ack(int32_t rtt);
  void promote_rcv_buf();

  uint32_t conv, mtu, mss, state;
  uint32_t snd_una, snd_nxt, rcv_nxt;
  uint32_t ssthresh;
  int32_t rx_rttvar, rx_srtt;
  uint32_t rx_rto, rx_minrto;
  uint32_t snd_wnd, rcv_wnd, rmt_wnd, cwnd, probe;
  uint32_t interval;
  uint32_t ts_flush;  // when the next full flush is due: the latest one's time plus its result
  uint32_t nodelay, updated;
  uint32_t ts_probe, probe_wait;
  uint32_t dead_link, incr;
  int32_t fastresend;
  int32_t nocwnd, stream;
  uint64_t retransmitted = 0;  // segments sent again, this connection's share of RetransSegs

  FrontQueue<segment> snd_queue;
  FrontQueue<segment> rcv_queue;
  FrontQueue<segment> snd_buf;
  FrontQueue<segment> rcv_buf;
  std::vector<ackItem> acklist;

  int reserved;  // prefix of every datagram left to the core (sealed header, FEC header)
  output_callback output;

 private:
  class DatagramBuilder;
  // The three parts of a flush, in the order they fill its datagrams.
  void FlushAcks(DatagramBuilder& out, segment& seg);
  void FlushProbes(DatagramBuilder& out, segment& seg, uint32_t current);
  // Sends what is due and what the windows and the pacer allow; returns ms until the next flush.
  uint32_t FlushData(DatagramBuilder& out, const segment& seg, uint32_t current, bool afterAck);
  PoolBuffer NewDatagram();
  // The first acknowledgement of a sent segment (by its sn or by una), for the pacer.
  void Delivered(const segment& seg, uint32_t current);
  // The entry of snd_buf numbered sn, or null when it is not there.
  segment* InFlight(uint32_t sn);
  // A sent segment's timer runs out at resendts.
  void NoteTimer(uint32_t resendts);

  // What lets a flush and an acknowledgement touch only the segments that need it, not the whole
  // window: sent segments still unacknowledged below the highest acknowledgement (ascending); one
  // past that acknowledgement; how many segments at the end of snd_buf were never sent (first
  // transmissions go in sequence, so they are the tail); and no timer of a sent segment running
  // out before nextTimer_ (when timerKnown_; it may be earlier than any, never later).
  std::vector<uint32_t> holes_;
  uint32_t ackedTop_ = 0;
  size_t unsent_ = 0;
  uint32_t repairSpan_ = 0;
  // Acknowledgements of segments above rcv_nxt, to be sent again (RepeatAcks), each with how many
  // more times; the oldest first.
  struct RepeatedAck {
    ackItem ack;
    uint8_t left;
  };
  std::vector<RepeatedAck> reAcks_;
  bool repeatAcks_ = false;
  bool copyShortTails_ = false;
  std::pair<uint32_t, uint32_t> latestSent_{0, 0};  // sequence numbers [from, to) of the latest
                                                     // flush's first transmissions
  uint32_t nextTimer_ = 0;
  bool timerKnown_ = false;

  BufferPool& pool_;
  Snmp& snmp_;
  BufferSource source_;
  // Paced by a pacer other engines share (SharePacer), not one of its own.
  bool SharedPacer() const { return pacer_ != nullptr && ownPacer_ == nullptr; }

  Pacer* pacer_ = nullptr;  // ownPacer_, a shared one, or none
  std::unique_ptr<Pacer> ownPacer_;
  bool heldByPacer_ = false;
};

std::unique_ptr<KCP> NewKCP(uint32_t conv, output_callback output);

}  // namespace vantrel
