#include "kcp/entropy.h"

#include <isa-l.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/random.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"

namespace vantrel {

BlockCrypt::~BlockCrypt() = default;
Entropy::~Entropy() = default;

namespace {

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "vantrel: nonce source: %s failed\n", what);
  std::abort();
}

void RandomBytes(uint8_t* p, size_t n) {
  if (!FillRandom({p, n})) Fatal("getrandom");
}

// The cipher is fetched from the provider once for the process and never freed. Each context
// holds a reference to it; had every context fetched its own, OpenSSL would create and destroy
// the shared object (and its lock) under reference counts that ThreadSanitizer cannot see.
const EVP_CIPHER* Aes128Ecb() {
  static EVP_CIPHER* const kCipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  if (kCipher == nullptr) Fatal("AES-128 fetch");
  return kCipher;
}

}  // namespace

nonceAES128::~nonceAES128() { EVP_CIPHER_CTX_free(block_); }

void nonceAES128::Init() {
  uint8_t key[16];
  RandomBytes(key, sizeof key);
  RandomBytes(seed_, sizeof seed_);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, Aes128Ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    Fatal("AES-128 setup");
  }
  OPENSSL_cleanse(key, sizeof key);
  EVP_CIPHER_CTX_free(block_);
  block_ = ctx;
}

void nonceAES128::EncryptBlock(uint8_t block[16]) const {
  int outl = 0;
  if (block_ == nullptr || EVP_EncryptUpdate(block_, block, &outl, block, 16) != 1 || outl != 16) {
    Fatal("AES-128 encrypt");
  }
}

void nonceAES128::Fill(std::span<uint8_t> nonce) {
  if (block_ == nullptr) Init();  // a source used before Init must still never repeat itself
  if (seed_[0] == 0) RandomBytes(seed_, sizeof seed_);
  EncryptBlock(seed_);
  std::memcpy(nonce.data(), seed_, std::min(nonce.size(), sizeof seed_));
}

uint32_t Crc32Ieee(std::span<const uint8_t> data) {
  return crc32_gzip_refl(0, data.data(), data.size());
}

bool SealPacket(std::span<uint8_t> datagram, Entropy& nonce, BlockCrypt& block) {
  if (datagram.size() < sealHeaderLen) return false;
  nonce.Fill(datagram.first(sealNonceLen));
  const uint32_t crc = Crc32Ieee(datagram.subspan(sealHeaderLen));
  ikcp_encode32u(datagram.data() + sealNonceLen, crc);
  block.Encrypt(datagram, datagram);
  return true;
}

bool UnsealPacket(std::span<uint8_t> datagram, BlockCrypt& block, Snmp& snmp) {
  if (datagram.size() < sealHeaderLen) return false;
  block.Decrypt(datagram, datagram);
  uint32_t stored = 0;
  ikcp_decode32u(datagram.data() + sealNonceLen, &stored);
  if (Crc32Ieee(datagram.subspan(sealHeaderLen)) != stored) {
    snmp.InCsumErrors++;
    return false;
  }
  return true;
}

}  // namespace vantrel
