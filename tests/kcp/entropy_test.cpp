#include "kcp/entropy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "kcp/fec.h"
#include "kcp/snmp.h"

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;

// A toy cipher that changes every byte (a keyed, position-dependent XOR) and counts its calls.
class XorCipher : public BlockCrypt {
 public:
  explicit XorCipher(uint8_t key) : key_(key) {}
  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) override {
    ++encrypts;
    Apply(dst, src);
  }
  void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) override {
    ++decrypts;
    Apply(dst, src);
  }
  std::atomic<int> encrypts{0}, decrypts{0};

 private:
  void Apply(std::span<uint8_t> dst, std::span<const uint8_t> src) {
    for (size_t i = 0; i < src.size(); ++i) dst[i] = src[i] ^ static_cast<uint8_t>(key_ + i * 7);
  }
  uint8_t key_;
};

Bytes Plain(size_t len) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i * 31 + 5);
  return b;
}

TEST(Crc32, IsIEEE) {
  struct Case {
    std::string_view in;
    uint32_t crc;
  } cases[] = {{"", 0}, {"123456789", 0xCBF43926u}, {"a", 0xE8B7BE43u}};
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32Ieee({reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()}), c.crc)
        << c.in;
  }
}

TEST(Nonce, FillWritesAtMostSixteenBytes) {
  nonceAES128 n;
  n.Init();
  for (size_t len : {10, 16, 32}) {
    SCOPED_TRACE(len);
    uint8_t prev[16];
    do n.Fill(prev);
    while (prev[0] == 0);  // the next fill would restart from random bytes: nothing to predict
    Bytes buf(len, 0xCC);
    n.Fill(buf);
    uint8_t want[16];
    std::memcpy(want, prev, 16);
    n.EncryptBlock(want);
    const size_t wrote = std::min<size_t>(len, 16);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + wrote), Bytes(want, want + wrote));
    EXPECT_EQ(Bytes(buf.begin() + wrote, buf.end()), Bytes(len - wrote, 0xCC));
  }
}

// Each nonce is the AES-128 encryption of its predecessor, except right after one that began
// with a zero byte, where the source restarts from fresh random bytes. Over a few thousand fills
// such restarts (1 in 256) do occur.
TEST(Nonce, ChainsThroughAesAndRestartsOnZeroByte) {
  nonceAES128 n;
  n.Init();
  uint8_t prev[16], cur[16];
  n.Fill(prev);
  int restarts = 0;
  for (int i = 0; i < 4000; ++i) {
    n.Fill(cur);
    uint8_t chained[16];
    std::memcpy(chained, prev, 16);
    n.EncryptBlock(chained);
    if (prev[0] == 0) {
      ++restarts;
      EXPECT_NE(0, std::memcmp(cur, chained, 16)) << "no restart after a zero first byte";
    } else {
      ASSERT_EQ(0, std::memcmp(cur, chained, 16)) << "fill " << i;
    }
    std::memcpy(prev, cur, 16);
  }
  EXPECT_GT(restarts, 0);
}

TEST(Nonce, SourcesAreIndependentAndUsableBeforeInit) {
  nonceAES128 a, b;
  a.Init();
  uint8_t x[16], y[16];
  a.Fill(x);
  b.Fill(y);  // never initialised: keys itself rather than emit a fixed sequence
  EXPECT_NE(0, std::memcmp(x, y, 16));
}

TEST(Seal, RoundTripAndRejections) {
  struct Case {
    const char* name;
    size_t len;
    int tamperAt;  // -1: none; a byte changed after sealing's CRC, before encryption
    uint8_t receiverKey;
    bool ok;
    uint64_t csumErrors;
  } cases[] = {
      {"header_only", 20, -1, 1, true, 0},         {"one_segment", 44, -1, 1, true, 0},
      {"full_datagram", 1500, -1, 1, true, 0},     {"body_first_byte", 44, 20, 1, false, 1},
      {"body_last_byte", 1500, 1499, 1, false, 1}, {"crc_field", 44, 17, 1, false, 1},
      {"nonce_is_not_covered", 44, 3, 1, true, 0}, {"other_key", 44, -1, 2, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nonceAES128 nonce;
    nonce.Init();
    XorCipher tx(1), rx(c.receiverKey);
    Bytes d = Plain(c.len), original = d;
    // Seal by hand up to the CRC so a byte can be changed before encryption, then compare the
    // result with SealPacket's own layout on an untampered copy.
    Bytes ref = original;
    ASSERT_TRUE(SealPacket(ref, nonce, tx));
    tx.Decrypt(ref, ref);  // back to plain: nonce, CRC, body
    EXPECT_EQ(Bytes(ref.begin() + 20, ref.end()), Bytes(original.begin() + 20, original.end()));
    const uint32_t crc = Crc32Ieee(std::span(original).subspan(20));
    EXPECT_EQ(ref[16] | ref[17] << 8 | ref[18] << 16 | static_cast<uint32_t>(ref[19]) << 24, crc);
    d = ref;
    if (c.tamperAt >= 0) d[c.tamperAt] ^= 0x40;
    tx.Encrypt(d, d);

    std::unique_ptr<Snmp> snmp = newSnmp();
    EXPECT_EQ(UnsealPacket(d, rx, *snmp), c.ok);
    EXPECT_EQ(snmp->InCsumErrors.load(), c.csumErrors);
    if (c.ok) {
      EXPECT_EQ(Bytes(d.begin() + 20, d.end()), Bytes(original.begin() + 20, original.end()));
    }
  }
}

TEST(Seal, TooShortIsNeitherSealedNorDecrypted) {
  nonceAES128 nonce;
  nonce.Init();
  XorCipher c(1);
  Bytes d = Plain(19), original = d;
  EXPECT_FALSE(SealPacket(d, nonce, c));
  EXPECT_EQ(d, original);
  std::unique_ptr<Snmp> snmp = newSnmp();
  EXPECT_FALSE(UnsealPacket(d, c, *snmp));
  EXPECT_EQ(d, original);
  EXPECT_EQ(c.encrypts + c.decrypts, 0);
  EXPECT_EQ(snmp->InCsumErrors.load(), 0u) << "a short datagram is not counted";
}

// The output path frames FEC first, then seals data and parity alike; the input path unseals,
// then decodes. A lost data datagram comes back through the whole stack.
TEST(Seal, CarriesFecFramingThroughLoss) {
  nonceAES128 nonce;
  nonce.Init();
  XorCipher cipher(9);
  auto enc = newFECEncoder(3, 2, static_cast<int>(sealHeaderLen));
  auto dec = newFECDecoder(3, 2);
  std::vector<Bytes> wire;
  std::vector<Bytes> shards;  // each data datagram's shard as framed, before sealing
  for (size_t len : {80, 300, 120}) {
    Bytes b = Plain(len);
    const auto& parity = enc->encode(b);
    shards.emplace_back(b.begin() + sealHeaderLen + fecHeaderLen, b.end());
    ASSERT_TRUE(SealPacket(b, nonce, cipher));
    wire.push_back(b);
    for (auto p : parity) {
      ASSERT_TRUE(SealPacket(p, nonce, cipher));
      wire.emplace_back(p.begin(), p.end());
    }
  }
  ASSERT_EQ(wire.size(), 5u);
  std::vector<PoolBuffer> out;
  for (size_t i : {0, 2, 4}) {  // datagram 1 lost
    ASSERT_TRUE(UnsealPacket(wire[i], cipher, sharedSnmp())) << i;
    dec->decode(std::span(wire[i]).subspan(sealHeaderLen), 0, &out);
  }
  ASSERT_EQ(out.size(), 1u);
  Bytes want = shards[1];
  want.resize(300 - sealHeaderLen - fecHeaderLen, 0);
  EXPECT_EQ(Bytes(out[0].data(), out[0].data() + out[0].size()), want);
}

}  // namespace
}  // namespace vantrel
