// Authenticated encryption of datagrams under a pre-shared key: ChaCha20-Poly1305 per datagram,
// a key per session and direction, and a replay window. Pure: no sockets, no clock, no threads;
// the kernel's random source is read when a session begins.
//
// Wire: [number 8][ciphertext][salt 16, only when flagged][tag 16]
//   number  little-endian u64: bits 0-62 the packet number (1, 2, 3, ... per session and
//           direction, at most kAeadMaxNumber), bit 63 set when the salt field is present.
//   nonce   [sender 4: little-endian u32, 1 the dialer, 2 the acceptor][packet number 8 LE]
// The number field and the salt are authenticated as associated data; the body is encrypted.
//
// Why a key per session. ChaCha20-Poly1305 breaks outright when one key seals two datagrams
// under one nonce: the keystreams cancel and the Poly1305 key leaks, so anyone can forge. Packet
// numbers restart at 1 in every session, so sealing under the pre-shared key itself would repeat
// nonces in every session and after every restart. Each direction therefore has its own key,
// HKDF-SHA256 of the pre-shared key with salts drawn fresh for the session:
//   dialer -> acceptor   salt S_d        info "vantrel dialer key v1"
//   acceptor -> dialer   salt S_d || S_a info "vantrel acceptor key v1"
// S_d is the dialer's 16 random bytes, S_a the acceptor's. A side carries its salt until it knows
// the peer has it: the dialer until it opens any acceptor datagram (sealed under a key made from
// S_d), the acceptor until it opens a dialer datagram without the salt (the dialer drops its salt
// only once it has S_a). The acceptor draws a new S_a for every session it accepts, so its key
// never repeats either.
//
// Replayed session starts. A recorded first datagram is authentic and would open a session again
// (and the bridge would dial again and deliver its bytes twice). S_d therefore begins with the
// dialer's wall-clock time (milliseconds since 1970, little-endian; the other 8 bytes are random),
// and the listening side takes a start only when that time is within SessionStarts::kSkewMs of its
// own clock and S_d is not among the starts it took in the last 2 * kSkewMs, from whatever source.
// The two clocks must agree to within two minutes, as NTP keeps them.
//
// Clock answer. An authentic start whose time is too far off would otherwise meet silence, which
// looks like a dead path or a wrong key. The acceptor may answer it with one datagram that tells
// the dialer its clock and opens no session:
//   [field 8: all ones][acceptor's wall clock 8, encrypted][S_c 16][tag 16]      48 bytes
//   key    HKDF-SHA256 of the pre-shared key, salt S_d || S_c, info "vantrel clock answer v1"
//   nonce  [sender 4: 2, the acceptor][the field less its top bit, 8 LE]
// S_c is 16 bytes drawn fresh for each answer, so each answer has a key of its own and the fixed
// nonce never repeats under one key; the field and S_c are associated data. No session datagram
// has this field (the salt flag with a number past kAeadMaxNumber). Only a holder of the key can
// make one for a given S_d, and only that start's dialer (which keeps the pre-shared key until the
// acceptor's first datagram) opens it. The answer is never longer than the start it answers, so
// it reflects nothing larger than what came; the acceptor also bounds how many it sends.
//
// Sizes. The engine reserves kAeadNumberLen bytes in front of its datagram; Seal writes the number
// there and appends the salt and tag behind it, in the same buffer. A sealed datagram is the
// engine's datagram plus 16 bytes, plus 16 more while the salt is carried (the first round
// trip). For every sealed datagram to stay within kAeadSealedLimit (1400), a session reserves
// kAeadNumberLen (plus the FEC header, when it sends FEC) and sets the engine's MTU, which counts
// the reserved prefix, to kAeadEngineMtu = 1368: 1360 bytes of KCP segments, mss 1336 (1328 with
// FEC). MTU 1384 (KCP 1376, mss 1352) keeps the bound only after the first round trip: the
// datagrams that carry a salt are then up to 1416 bytes.
//
// Thread safety: none in PacketAead and AeadAcceptor; each has one owner (a session, a listener)
// that makes every call. Different objects may be used from different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/buffer_pool.h"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace vantrel {

inline constexpr size_t kAeadNumberLen = 8;
inline constexpr size_t kAeadSaltLen = 16;
inline constexpr size_t kAeadTagLen = 16;
inline constexpr size_t kAeadOverhead = kAeadNumberLen + kAeadTagLen;        // 24
inline constexpr size_t kAeadSaltedOverhead = kAeadOverhead + kAeadSaltLen;  // 40
inline constexpr uint64_t kAeadMaxNumber = uint64_t{1} << 62;                // last one sealed
inline constexpr size_t kAeadSealedLimit = 1400;                             // on the wire
inline constexpr size_t kAeadEngineMtu = kAeadSealedLimit - kAeadTagLen - kAeadSaltLen;  // 1368
inline constexpr size_t kAeadClockAnswerLen =
    kAeadNumberLen + 8 + kAeadSaltLen + kAeadTagLen;  // 48
static_assert(kAeadEngineMtu + kAeadTagLen + kAeadSaltLen <= datagramLimit,
              "a pool buffer must hold the engine's datagram plus what Seal appends");

// 32 key bytes, wiped (OPENSSL_cleanse) when destroyed or overwritten. Copies are independent
// and each is wiped. Never printed: nothing here turns it into text.
class PacketKey {
 public:
  static constexpr size_t kLen = 32;
  PacketKey() = default;  // all zero; a placeholder to be assigned, not a key
  explicit PacketKey(std::span<const uint8_t, kLen> bytes);
  PacketKey(const PacketKey& o);
  PacketKey& operator=(const PacketKey& o);
  ~PacketKey();
  std::span<const uint8_t, kLen> Bytes() const { return std::span<const uint8_t, kLen>(bytes_); }

 private:
  uint8_t bytes_[kLen] = {};
};

// The packet numbers a receiver has accepted: the highest, and a bitmap of the kWindow numbers
// up to it, kept as a ring of 64-bit words (RFC 6479): moving forward clears whole words and
// shifts nothing. A number more than kWindow - 1 below the highest is too old, whether or not it
// was seen. 0 is never fresh (numbers start at 1).
class ReplayWindow {
 public:
  static constexpr uint64_t kWindow = 960;

  // True when n would be accepted now.
  bool Fresh(uint64_t n) const;
  // Records n, which must be Fresh.
  void Accept(uint64_t n);
  uint64_t Highest() const { return highest_; }  // 0 before the first
  bool operator==(const ReplayWindow&) const = default;

 private:
  static constexpr size_t kWords = kWindow / 64 + 1;  // the extra word is the one being refilled
  uint64_t highest_ = 0;
  uint64_t bits_[kWords] = {};
};

enum class AeadRole : uint32_t { kDialer = 1, kAcceptor = 2 };  // also the nonce's first word

// Why Open refused a datagram, so that the caller can count each reason. Nothing but kOk
// changes the receiver's state.
enum class OpenStatus : uint8_t {
  kOk,
  kShort,   // shorter than the overhead its number field announces
  kBadTag,  // not sealed for this session and direction, altered, or longer than 65535 bytes
  kReplay,  // authentic, but its number was accepted before or is too old (or is 0); or a
            // session start taken before, or one too many to remember (SessionStarts)
  kStale,   // an authentic session start whose time is too far from ours (SessionStarts)
};

struct CipherCtxFree {
  void operator()(evp_cipher_ctx_st* ctx) const;
};
using CipherCtx = std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree>;

// One session's protection, both directions: a sealing context and an opening context (each
// reused for every datagram; nothing is allocated per datagram), both sides' salts and the
// replay window. Made by Dial on the dialing side and by AeadAcceptor::Accept on the other.
// Move-only; a moved-from object may only be destroyed or assigned to. Until the dialer has
// opened its first acceptor datagram, each salted candidate also costs it one HKDF.
class PacketAead {
 public:
  // A new session on the dialing side, with a fresh S_d stamped with `nowUnixMs` (the wall
  // clock). Aborts if the kernel's random source or OpenSSL's ChaCha20-Poly1305 or HKDF is
  // missing: nothing could be sealed safely.
  static PacketAead Dial(const PacketKey& psk, uint64_t nowUnixMs);

  PacketAead(PacketAead&&) noexcept;
  PacketAead& operator=(PacketAead&&) noexcept;
  ~PacketAead();

  // Seals in place. `buffer` is the writable storage; its first `length` bytes are the datagram
  // with kAeadNumberLen reserved bytes in front, and it must have room for what is appended
  // (kAeadTagLen, plus kAeadSaltLen while CarryingSalt()). Returns the sealed length, or 0 when
  // it refused, changing nothing and spending no number: length < kAeadNumberLen, too little
  // room, a sealed length above 65535, or the numbers are spent (past kAeadMaxNumber). The buffer
  // stays the caller's.
  size_t Seal(std::span<uint8_t> buffer, size_t length);
  // The same on a pool buffer (capacity datagramLimit), resized to the sealed length; false as
  // above, the buffer untouched.
  bool Seal(PoolBuffer& datagram);

  // Opens a datagram from the peer in place. kOk: *plaintext is the body, a view into
  // `datagram` starting at kAeadNumberLen, and the number is recorded. Otherwise *plaintext is
  // untouched, the receiver's state is as before, and the body may hold garbage. The tag is
  // checked before the replay window, so only authentic datagrams count as replays.
  OpenStatus Open(std::span<uint8_t> datagram, std::span<uint8_t>* plaintext);
  // The peer sealed this datagram after everything it has sent so far: it carries no salt, is
  // authentic, and its number is above every number taken. Checked on a copy in `scratch`
  // (datagramLimit bytes); `datagram` and the receiver's state stay as they are. What lets a
  // datagram from an unknown address move a session there (the peer's address changed): only
  // the peer can make one, and a copy of an earlier datagram replayed from elsewhere fails.
  bool Newest(std::span<const uint8_t> datagram, std::span<uint8_t> scratch);
  // True when `datagram` is an acceptor's clock answer to this dialer's start (see above), with
  // the acceptor's wall clock in *peerUnixMs. Only a dialer that has not yet opened an acceptor
  // datagram takes one; it changes nothing here. A datagram of the answer's form is opened in
  // place (one HKDF), anything else is left as it was, so Open may follow.
  bool OpenClockAnswer(std::span<uint8_t> datagram, uint64_t* peerUnixMs);

  AeadRole Role() const { return role_; }
  // Whether the next Seal appends the salt.
  bool CarryingSalt() const { return carrySalt_; }
  // The number the next Seal uses.
  uint64_t NextNumber() const { return next_; }
  const ReplayWindow& Window() const { return window_; }
  // S_d: the same at both ends, new for every session. A listener may remember the ones it has
  // accepted to refuse a replayed session start.
  std::span<const uint8_t, kAeadSaltLen> SessionId() const {
    return std::span<const uint8_t, kAeadSaltLen>(dialerSalt_);
  }

  // Moves the next number forward to `next`; never back, so no number repeats. Only tests need
  // it, to reach the end of the number space.
  void SkipTo(uint64_t next);

 private:
  friend class AeadAcceptor;
  PacketAead(AeadRole role, CipherCtx tx, CipherCtx rx);

  AeadRole role_;
  CipherCtx tx_;   // keyed with our direction's key
  CipherCtx rx_;   // keyed with the peer's, once known (the dialer learns S_a late)
  PacketKey psk_;  // the dialer's, kept until the acceptor's key is made; then wiped
  bool peerKeyed_ = false;
  bool carrySalt_ = true;
  uint64_t next_ = 1;
  ReplayWindow window_;
  uint8_t dialerSalt_[kAeadSaltLen] = {};
  uint8_t acceptorSalt_[kAeadSaltLen] = {};
};

// The S_d a sealed datagram carries, or empty when it carries none. Not authenticated: for
// routing a datagram to the session it names, which then opens it.
std::span<const uint8_t> CarriedSalt(std::span<const uint8_t> datagram);

// The session starts (S_d) the acceptors of one key took recently, so that none is taken twice.
// Each is remembered for 2 * kSkewMs after it was taken: long enough that a replay is refused
// here or, later, for its time. At most kMax are remembered; beyond that new starts are refused
// until the oldest expire (refusing is the safe side; kMax is about 270 starts a second).
// Thread-safe: the listeners of a reuse-port group share one, as a replay may come from any
// source and so reach any of them.
class SessionStarts {
 public:
  static constexpr uint64_t kSkewMs = 120'000;
  static constexpr size_t kMax = 65536;

  // kOk and remembered when `dialerSalt`'s time is within kSkewMs of nowUnixMs and it was not
  // taken before; kStale or kReplay otherwise.
  OpenStatus Admit(std::span<const uint8_t, kAeadSaltLen> dialerSalt, uint64_t nowUnixMs);
  // The dialer's wall-clock time that `dialerSalt` carries, and whether it is within kSkewMs of
  // nowUnixMs. Only meaningful for a salt that came with an authentic datagram.
  static uint64_t TimeOf(std::span<const uint8_t, kAeadSaltLen> dialerSalt);
  static bool Timely(std::span<const uint8_t, kAeadSaltLen> dialerSalt, uint64_t nowUnixMs);
  size_t size() const;

 private:
  struct Id {
    uint64_t lo, hi;
    bool operator==(const Id&) const = default;
  };
  struct IdHash {
    size_t operator()(const Id& id) const { return id.lo ^ (id.hi * 0x9E3779B97F4A7C15ull); }
  };
  struct Entry {
    Id id;
    uint64_t until;
  };
  void ForgetExpired(uint64_t now);

  mutable std::mutex mu_;
  std::unordered_set<Id, IdHash> ids_;
  std::deque<Entry> order_;  // by time taken, which is the order of expiry
};

// The listening side's gate: authenticates a datagram from an unknown source before anything in
// it is parsed, and only then makes the session's PacketAead. A datagram that can start a
// session carries S_d. Each candidate costs one HKDF (a few us; OpenSSL allocates its KDF
// context) and one decryption; an accepted one also makes the session (two cipher contexts).
class AeadAcceptor {
 public:
  explicit AeadAcceptor(const PacketKey& psk);
  ~AeadAcceptor();
  AeadAcceptor(const AeadAcceptor&) = delete;
  AeadAcceptor& operator=(const AeadAcceptor&) = delete;

  // Opens a copy of `datagram` as the start of a new session; the datagram itself is not
  // changed, and the new session opens it again as its first (its window is empty). kOk:
  // *plaintext is the body (a view into the acceptor's own buffer, valid until the next call),
  // *session the new session, whose first sealed datagrams carry S_a. Otherwise both are
  // untouched: kShort or kBadTag as in Open (a datagram without the salt cannot start a session:
  // kBadTag), kReplay for number 0. Whether this start was taken before is the caller's to ask
  // (SessionStarts), once it knows the datagram does start a conversation: a datagram that
  // arrived ahead of the first must not use up the start.
  OpenStatus Accept(std::span<const uint8_t> datagram, std::span<const uint8_t>* plaintext,
                    std::optional<PacketAead>* session);

  // Writes the clock answer (see above) to the start that carried `dialerSalt`, telling our
  // clock `nowUnixMs`, into `out`; returns its length (kAeadClockAnswerLen), or 0 when `out` is
  // too small. Each call draws a fresh S_c. Whether to answer at all is the caller's to decide.
  size_t SealClockAnswer(std::span<const uint8_t, kAeadSaltLen> dialerSalt, uint64_t nowUnixMs,
                         std::span<uint8_t> out);

 private:
  PacketKey psk_;
  CipherCtx scratch_;  // opens candidates; handed to the session that one of them starts
  CipherCtx answer_;   // seals clock answers; made at the first
  std::vector<uint8_t> copy_;  // the candidate, opened here
};

}  // namespace vantrel
