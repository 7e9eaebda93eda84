#include "kcp/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/random.h"

namespace vantrel {

void CipherCtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

namespace {

constexpr size_t kNonceLen = 12;
constexpr uint64_t kSaltFlag = uint64_t{1} << 63;
constexpr size_t kMaxSealed = 65535;  // no UDP datagram is longer; keeps lengths within int
constexpr char kDialerInfo[] = "vantrel dialer key v1";
constexpr char kAcceptorInfo[] = "vantrel acceptor key v1";
constexpr char kClockAnswerInfo[] = "vantrel clock answer v1";
// The clock answer's number field: the salt flag and a number no session ever seals.
constexpr uint64_t kClockAnswerField = ~uint64_t{0};
static_assert((kClockAnswerField & ~kSaltFlag) > kAeadMaxNumber);

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "vantrel: packet protection: %s failed\n", what);
  std::abort();
}

void RandomBytes(uint8_t* p, size_t n) {
  if (!FillRandom({p, n})) Fatal("getrandom");
}

// Fetched once for the process and never freed (see the note in entropy.cpp: per-context fetches
// make OpenSSL create and destroy shared objects under counts ThreadSanitizer cannot see).
const EVP_CIPHER* Chacha() {
  static EVP_CIPHER* const kCipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (kCipher == nullptr) Fatal("ChaCha20-Poly1305 fetch");
  return kCipher;
}

EVP_KDF* Hkdf() {
  static EVP_KDF* const kKdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kKdf == nullptr) Fatal("HKDF fetch");
  return kKdf;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// A traffic key on the stack, wiped when it goes out of scope.
struct TrafficKey {
  uint8_t bytes[32];
  ~TrafficKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

void Derive(const PacketKey& psk, std::span<const uint8_t> salt, const char* info,
            TrafficKey* out) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(Hkdf()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<uint8_t*>(psk.Bytes().data()), PacketKey::kLen),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info),
                                        std::strlen(info)),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_KDF_derive(ctx.get(), out->bytes, sizeof out->bytes, params) != 1) {
    Fatal("HKDF");
  }
}

CipherCtx NewCtx(bool encrypt) {
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), Chacha(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
    Fatal("ChaCha20-Poly1305 setup");
  }
  return c;
}

// Only the key changes; the context keeps its cipher and direction.
void SetKey(evp_cipher_ctx_st* c, const TrafficKey& key) {
  if (EVP_CipherInit_ex(c, nullptr, nullptr, key.bytes, nullptr, -1) != 1) Fatal("key setup");
}

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void MakeNonce(AeadRole sender, uint64_t number, uint8_t nonce[kNonceLen]) {
  const auto s = static_cast<uint32_t>(sender);
  for (int i = 0; i < 4; ++i) nonce[i] = static_cast<uint8_t>(s >> (8 * i));
  Put64(nonce + 4, number);
}

// The pieces of a datagram as the wire lays them out; every span points into the datagram.
struct Wire {
  std::span<uint8_t> header;      // the number field, kAeadNumberLen bytes
  std::span<uint8_t> body;        // plaintext or ciphertext
  std::span<const uint8_t> salt;  // empty when not flagged
  uint8_t* tag = nullptr;
};

bool SealWire(evp_cipher_ctx_st* c, const uint8_t nonce[kNonceLen], const Wire& p) {
  int outl = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_EncryptUpdate(c, nullptr, &outl, p.header.data(), static_cast<int>(p.header.size())) !=
      1) {
    return false;
  }
  if (!p.salt.empty() &&
      EVP_EncryptUpdate(c, nullptr, &outl, p.salt.data(), static_cast<int>(p.salt.size())) != 1) {
    return false;
  }
  if (!p.body.empty() && EVP_EncryptUpdate(c, p.body.data(), &outl, p.body.data(),
                                           static_cast<int>(p.body.size())) != 1) {
    return false;
  }
  uint8_t none[16];
  return EVP_EncryptFinal_ex(c, none, &outl) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, p.tag) == 1;
}

bool OpenWire(evp_cipher_ctx_st* c, const uint8_t nonce[kNonceLen], const Wire& p) {
  int outl = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, p.tag) != 1) {
    return false;
  }
  if (EVP_DecryptUpdate(c, nullptr, &outl, p.header.data(), static_cast<int>(p.header.size())) !=
      1) {
    return false;
  }
  if (!p.salt.empty() &&
      EVP_DecryptUpdate(c, nullptr, &outl, p.salt.data(), static_cast<int>(p.salt.size())) != 1) {
    return false;
  }
  if (!p.body.empty() && EVP_DecryptUpdate(c, p.body.data(), &outl, p.body.data(),
                                           static_cast<int>(p.body.size())) != 1) {
    return false;
  }
  uint8_t none[16];
  return EVP_DecryptFinal_ex(c, none, &outl) == 1;  // compares the tag in constant time
}

// Splits a received datagram; kOk when its length fits what its number field announces.
OpenStatus Split(std::span<uint8_t> d, uint64_t* number, Wire* p) {
  if (d.size() < kAeadOverhead) return OpenStatus::kShort;
  if (d.size() > kMaxSealed) return OpenStatus::kBadTag;
  const uint64_t field = Get64(d.data());
  const bool salted = (field & kSaltFlag) != 0;
  const size_t overhead = salted ? kAeadSaltedOverhead : kAeadOverhead;
  if (d.size() < overhead) return OpenStatus::kShort;
  const size_t bodyLen = d.size() - overhead;
  *number = field & ~kSaltFlag;
  p->header = d.first(kAeadNumberLen);
  p->body = d.subspan(kAeadNumberLen, bodyLen);
  p->salt = salted ? d.subspan(kAeadNumberLen + bodyLen, kAeadSaltLen) : std::span<uint8_t>();
  p->tag = d.data() + d.size() - kAeadTagLen;
  return OpenStatus::kOk;
}

bool SameSalt(std::span<const uint8_t> got, const uint8_t (&want)[kAeadSaltLen]) {
  return std::memcmp(got.data(), want, kAeadSaltLen) == 0;  // salts travel in the clear
}

void AcceptorKey(const PacketKey& psk, const uint8_t (&dialerSalt)[kAeadSaltLen],
                 std::span<const uint8_t> acceptorSalt, TrafficKey* out) {
  uint8_t both[2 * kAeadSaltLen];
  std::memcpy(both, dialerSalt, kAeadSaltLen);
  std::memcpy(both + kAeadSaltLen, acceptorSalt.data(), kAeadSaltLen);
  Derive(psk, both, kAcceptorInfo, out);
}

void ClockAnswerKey(const PacketKey& psk, std::span<const uint8_t> dialerSalt,
                    std::span<const uint8_t> answerSalt, TrafficKey* out) {
  uint8_t both[2 * kAeadSaltLen];
  std::memcpy(both, dialerSalt.data(), kAeadSaltLen);
  std::memcpy(both + kAeadSaltLen, answerSalt.data(), kAeadSaltLen);
  Derive(psk, both, kClockAnswerInfo, out);
}

// The pieces of a clock answer; false when `d` does not have its form.
bool SplitClockAnswer(std::span<uint8_t> d, Wire* p) {
  if (d.size() != kAeadClockAnswerLen || Get64(d.data()) != kClockAnswerField) return false;
  p->header = d.first(kAeadNumberLen);
  p->body = d.subspan(kAeadNumberLen, 8);
  p->salt = d.subspan(kAeadNumberLen + 8, kAeadSaltLen);
  p->tag = d.data() + d.size() - kAeadTagLen;
  return true;
}

}  // namespace

PacketKey::PacketKey(std::span<const uint8_t, kLen> bytes) {
  std::memcpy(bytes_, bytes.data(), kLen);
}
PacketKey::PacketKey(const PacketKey& o) { std::memcpy(bytes_, o.bytes_, kLen); }
PacketKey& PacketKey::operator=(const PacketKey& o) {
  if (this != &o) std::memcpy(bytes_, o.bytes_, kLen);
  return *this;
}
PacketKey::~PacketKey() { OPENSSL_cleanse(bytes_, kLen); }

bool ReplayWindow::Fresh(uint64_t n) const {
  if (n == 0) return false;
  if (n > highest_) return true;
  if (highest_ - n >= kWindow) return false;
  return ((bits_[(n / 64) % kWords] >> (n % 64)) & 1) == 0;
}

void ReplayWindow::Accept(uint64_t n) {
  if (n > highest_) {
    // Words between the old highest's and n's are about to be reused for newer numbers: clear
    // them, at most all of them.
    const uint64_t steps = n / 64 - highest_ / 64;
    const uint64_t clear = steps < kWords ? steps : kWords;
    for (uint64_t i = 1; i <= clear; ++i) bits_[(highest_ / 64 + i) % kWords] = 0;
    highest_ = n;
  }
  bits_[(n / 64) % kWords] |= uint64_t{1} << (n % 64);
}

PacketAead::PacketAead(AeadRole role, CipherCtx tx, CipherCtx rx)
    : role_(role), tx_(std::move(tx)), rx_(std::move(rx)) {}
PacketAead::PacketAead(PacketAead&&) noexcept = default;
PacketAead& PacketAead::operator=(PacketAead&&) noexcept = default;
PacketAead::~PacketAead() {
  OPENSSL_cleanse(dialerSalt_, sizeof dialerSalt_);
  OPENSSL_cleanse(acceptorSalt_, sizeof acceptorSalt_);
}

PacketAead PacketAead::Dial(const PacketKey& psk, uint64_t nowUnixMs) {
  PacketAead a(AeadRole::kDialer, NewCtx(true), NewCtx(false));
  Put64(a.dialerSalt_, nowUnixMs);
  RandomBytes(a.dialerSalt_ + 8, kAeadSaltLen - 8);
  TrafficKey k;
  Derive(psk, a.dialerSalt_, kDialerInfo, &k);
  SetKey(a.tx_.get(), k);
  a.psk_ = psk;  // the acceptor's key needs S_a, which its first datagram brings
  return a;
}

size_t PacketAead::Seal(std::span<uint8_t> buffer, size_t length) {
  const bool salted = carrySalt_;
  const size_t sealed = length + kAeadTagLen + (salted ? kAeadSaltLen : 0);
  // `length` is checked on its own first: a huge one would wrap `sealed` past the room check.
  if (next_ > kAeadMaxNumber || length < kAeadNumberLen || length > kMaxSealed ||
      sealed > buffer.size() || sealed > kMaxSealed) {
    return 0;
  }
  uint8_t* d = buffer.data();
  Put64(d, next_ | (salted ? kSaltFlag : 0));
  Wire p{buffer.first(kAeadNumberLen),
         buffer.subspan(kAeadNumberLen, length - kAeadNumberLen),
         {},
         d + sealed - kAeadTagLen};
  if (salted) {
    std::memcpy(d + length, role_ == AeadRole::kDialer ? dialerSalt_ : acceptorSalt_, kAeadSaltLen);
    p.salt = buffer.subspan(length, kAeadSaltLen);
  }
  uint8_t nonce[kNonceLen];
  MakeNonce(role_, next_, nonce);
  if (!SealWire(tx_.get(), nonce, p)) return 0;
  ++next_;
  return sealed;
}

bool PacketAead::Seal(PoolBuffer& datagram) {
  const size_t n = Seal({datagram.data(), PoolBuffer::capacity()}, datagram.size());
  if (n == 0) return false;
  datagram.resize(n);
  return true;
}

OpenStatus PacketAead::Open(std::span<uint8_t> datagram, std::span<uint8_t>* plaintext) {
  uint64_t n = 0;
  Wire p;
  if (OpenStatus s = Split(datagram, &n, &p); s != OpenStatus::kOk) return s;
  const bool salted = !p.salt.empty();
  const AeadRole peer = role_ == AeadRole::kDialer ? AeadRole::kAcceptor : AeadRole::kDialer;
  if (role_ == AeadRole::kDialer && !peerKeyed_) {
    // Until one acceptor datagram opens, each must bring S_a; the context is rekeyed for every
    // candidate, which is no state: only success below records anything.
    if (!salted) return OpenStatus::kBadTag;
    TrafficKey k;
    AcceptorKey(psk_, dialerSalt_, p.salt, &k);
    SetKey(rx_.get(), k);
  } else if (salted &&
             !SameSalt(p.salt, role_ == AeadRole::kDialer ? acceptorSalt_ : dialerSalt_)) {
    return OpenStatus::kBadTag;  // another session's salt: not ours to open
  }
  uint8_t nonce[kNonceLen];
  MakeNonce(peer, n, nonce);
  if (!OpenWire(rx_.get(), nonce, p)) return OpenStatus::kBadTag;
  if (!window_.Fresh(n)) return OpenStatus::kReplay;
  window_.Accept(n);
  if (role_ == AeadRole::kDialer) {
    if (!peerKeyed_) {
      std::memcpy(acceptorSalt_, p.salt.data(), kAeadSaltLen);
      peerKeyed_ = true;
      psk_ = PacketKey();  // no longer needed; wipes the copy
    }
    carrySalt_ = false;  // the acceptor keyed this datagram from S_d: it has it
  } else if (!salted) {
    carrySalt_ = false;  // the dialer drops S_d only once it has S_a
  }
  *plaintext = p.body;
  return OpenStatus::kOk;
}

bool PacketAead::Newest(std::span<const uint8_t> datagram, std::span<uint8_t> scratch) {
  if (datagram.size() > scratch.size()) return false;
  std::memcpy(scratch.data(), datagram.data(), datagram.size());
  std::span<uint8_t> copy = scratch.first(datagram.size());
  uint64_t n = 0;
  Wire p;
  if (Split(copy, &n, &p) != OpenStatus::kOk || !p.salt.empty()) return false;
  // Before the first datagram of the peer has opened, the receiving context has no key of its
  // own yet; a session that has heard nothing has nothing to move.
  if (window_.Highest() == 0 || n <= window_.Highest()) return false;
  uint8_t nonce[kNonceLen];
  MakeNonce(role_ == AeadRole::kDialer ? AeadRole::kAcceptor : AeadRole::kDialer, n, nonce);
  return OpenWire(rx_.get(), nonce, p);
}

bool PacketAead::OpenClockAnswer(std::span<uint8_t> datagram, uint64_t* peerUnixMs) {
  Wire p;
  if (role_ != AeadRole::kDialer || peerKeyed_ || !SplitClockAnswer(datagram, &p)) return false;
  // The receiving context is rekeyed for every candidate until the acceptor's key is known, so
  // it may serve here too.
  TrafficKey k;
  ClockAnswerKey(psk_, dialerSalt_, p.salt, &k);
  SetKey(rx_.get(), k);
  uint8_t nonce[kNonceLen];
  MakeNonce(AeadRole::kAcceptor, kClockAnswerField & ~kSaltFlag, nonce);
  if (!OpenWire(rx_.get(), nonce, p)) return false;
  *peerUnixMs = Get64(p.body.data());
  return true;
}

void PacketAead::SkipTo(uint64_t next) {
  if (next > next_) next_ = next;
}

std::span<const uint8_t> CarriedSalt(std::span<const uint8_t> datagram) {
  if (datagram.size() < kAeadSaltedOverhead || datagram.size() > kMaxSealed) return {};
  if ((Get64(datagram.data()) & kSaltFlag) == 0) return {};
  return datagram.subspan(datagram.size() - kAeadTagLen - kAeadSaltLen, kAeadSaltLen);
}

uint64_t SessionStarts::TimeOf(std::span<const uint8_t, kAeadSaltLen> dialerSalt) {
  return Get64(dialerSalt.data());
}

bool SessionStarts::Timely(std::span<const uint8_t, kAeadSaltLen> dialerSalt, uint64_t nowUnixMs) {
  const uint64_t at = TimeOf(dialerSalt);
  // Written without a sum that could wrap: the time is the peer's to choose.
  return at <= nowUnixMs ? nowUnixMs - at <= kSkewMs : at - nowUnixMs <= kSkewMs;
}

OpenStatus SessionStarts::Admit(std::span<const uint8_t, kAeadSaltLen> dialerSalt,
                                uint64_t nowUnixMs) {
  const uint64_t at = TimeOf(dialerSalt);
  if (!Timely(dialerSalt, nowUnixMs)) return OpenStatus::kStale;
  const Id id{at, Get64(dialerSalt.data() + 8)};
  std::lock_guard<std::mutex> lock(mu_);
  ForgetExpired(nowUnixMs);
  if (ids_.contains(id) || ids_.size() >= kMax) return OpenStatus::kReplay;
  ids_.insert(id);
  order_.push_back(Entry{id, nowUnixMs + 2 * kSkewMs});
  return OpenStatus::kOk;
}

size_t SessionStarts::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ids_.size();
}

void SessionStarts::ForgetExpired(uint64_t now) {
  // A clock stepped back leaves entries longer than needed, which is only safer.
  while (!order_.empty() && order_.front().until <= now) {
    ids_.erase(order_.front().id);
    order_.pop_front();
  }
}

AeadAcceptor::AeadAcceptor(const PacketKey& psk) : psk_(psk), scratch_(NewCtx(false)) {}

size_t AeadAcceptor::SealClockAnswer(std::span<const uint8_t, kAeadSaltLen> dialerSalt,
                                     uint64_t nowUnixMs, std::span<uint8_t> out) {
  if (out.size() < kAeadClockAnswerLen) return 0;
  if (!answer_) answer_ = NewCtx(true);
  std::span<uint8_t> d = out.first(kAeadClockAnswerLen);
  Put64(d.data(), kClockAnswerField);
  Put64(d.data() + kAeadNumberLen, nowUnixMs);
  RandomBytes(d.data() + kAeadNumberLen + 8, kAeadSaltLen);
  Wire p;
  SplitClockAnswer(d, &p);
  TrafficKey k;
  ClockAnswerKey(psk_, dialerSalt, p.salt, &k);
  SetKey(answer_.get(), k);
  uint8_t nonce[kNonceLen];
  MakeNonce(AeadRole::kAcceptor, kClockAnswerField & ~kSaltFlag, nonce);
  if (!SealWire(answer_.get(), nonce, p)) Fatal("clock answer seal");
  return kAeadClockAnswerLen;
}
AeadAcceptor::~AeadAcceptor() { OPENSSL_cleanse(copy_.data(), copy_.size()); }

OpenStatus AeadAcceptor::Accept(std::span<const uint8_t> datagram,
                                std::span<const uint8_t>* plaintext,
                                std::optional<PacketAead>* session) {
  if (datagram.size() > kMaxSealed) return OpenStatus::kBadTag;
  copy_.assign(datagram.begin(), datagram.end());
  uint64_t n = 0;
  Wire p;
  if (OpenStatus s = Split(copy_, &n, &p); s != OpenStatus::kOk) return s;
  if (p.salt.empty()) return OpenStatus::kBadTag;
  {
    TrafficKey k;
    Derive(psk_, p.salt, kDialerInfo, &k);
    SetKey(scratch_.get(), k);
  }
  uint8_t nonce[kNonceLen];
  MakeNonce(AeadRole::kDialer, n, nonce);
  if (!OpenWire(scratch_.get(), nonce, p)) return OpenStatus::kBadTag;
  if (!ReplayWindow().Fresh(n)) return OpenStatus::kReplay;

  // The scratch context is keyed for this session's dialer: it becomes the session's.
  PacketAead a(AeadRole::kAcceptor, NewCtx(true), std::exchange(scratch_, NewCtx(false)));
  std::memcpy(a.dialerSalt_, p.salt.data(), kAeadSaltLen);
  RandomBytes(a.acceptorSalt_, kAeadSaltLen);
  TrafficKey k;
  AcceptorKey(psk_, a.dialerSalt_, a.acceptorSalt_, &k);
  SetKey(a.tx_.get(), k);
  a.peerKeyed_ = true;
  *plaintext = p.body;
  session->emplace(std::move(a));
  return OpenStatus::kOk;
}

}  // namespace vantrel
