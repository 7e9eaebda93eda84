// The sealed packet header and the nonce source behind it.
//
// A session with a packet cipher seals every datagram: 16 nonce bytes, then the CRC-32 (IEEE,
// little-endian) of everything from byte 20 on, then the body; the whole datagram, header
// included, is then encrypted in place. The nonce makes equal plaintexts encrypt differently; the
// CRC tells the receiver that a datagram was damaged or sealed under another key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace vantrel {

struct Snmp;

inline constexpr size_t sealNonceLen = 16;
inline constexpr size_t sealCrcLen = 4;
inline constexpr size_t sealHeaderLen = 20;

// A packet cipher: a same-length transform of a whole datagram, always called in place (dst and
// src are the same bytes). One cipher may serve many connections, each driven from its own thread
// or loop: an implementation must allow Encrypt and Decrypt calls from several threads at once.
class BlockCrypt {
 public:
  virtual ~BlockCrypt();
  virtual void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) = 0;
  virtual void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) = 0;
};

// A nonce source. Not thread-safe: one per session, used under its lock.
class Entropy {
 public:
  virtual ~Entropy();
  // Writes a fresh nonce into the first min(size, 16) bytes of `nonce`; the rest is untouched.
  virtual void Fill(std::span<uint8_t> nonce) = 0;
  // Prepares the source; called once, right after creation.
  virtual void Init() = 0;
};

// Each nonce is the AES-128 encryption of the previous one under a random key that exists only
// inside the cipher object, restarted from fresh random bytes whenever it begins with a zero byte.
// Fill costs one AES block. The process aborts if the kernel's random source fails: nonces from
// an unseeded source would be predictable and repeat across sessions.
class nonceAES128 : public Entropy {
 public:
  nonceAES128() = default;
  nonceAES128(const nonceAES128&) = delete;
  nonceAES128& operator=(const nonceAES128&) = delete;
  ~nonceAES128() override;

  void Fill(std::span<uint8_t> nonce) override;
  void Init() override;

  // Encrypts one 16-byte block in place under the source's key: Fill's step, exposed so tests
  // can check that each nonce is the encryption of its predecessor.
  void EncryptBlock(uint8_t block[16]) const;

 private:
  uint8_t seed_[16] = {};
  evp_cipher_ctx_st* block_ = nullptr;  // AES-128-ECB, no padding; owns the key
};

// CRC-32 (IEEE, reflected, as gzip and zlib compute it) of `data`.
uint32_t Crc32Ieee(std::span<const uint8_t> data);

// Seals `datagram` in place: nonce at 0-15, CRC of bytes 20.. at 16-19, then encrypts all of it.
// The caller must have reserved the first 20 bytes. Returns false, leaving it untouched, when it
// is shorter than 20 bytes: such a datagram must not be sent, since it could not be sealed.
bool SealPacket(std::span<uint8_t> datagram, Entropy& nonce, BlockCrypt& block);

// Unseals `datagram` in place. True when it was long enough and its CRC matches; its body is then
// datagram.subspan(sealHeaderLen). A datagram shorter than 20 bytes is refused without being
// decrypted and without a count; a CRC mismatch adds 1 to snmp.InCsumErrors. Both must be dropped.
// Thread-safe as far as `block` is: it touches nothing shared but the counter.
bool UnsealPacket(std::span<uint8_t> datagram, BlockCrypt& block, Snmp& snmp);

}  // namespace vantrel
