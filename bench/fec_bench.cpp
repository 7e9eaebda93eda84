// FEC and sealing costs: Reed-Solomon encode and rebuild for 10+3 groups of 1400-byte shards
// through ISA-L beside the plain reference coder of the tests (the ratio is what the SIMD kernels
// buy), the whole decoder path, and one nonce.
#include <benchmark/benchmark.h>

#include <random>

#include "kcp/entropy.h"
#include "kcp/fec.h"
#include "kcp/reedsolomon.h"
#include "tests/kcp/rs_reference.h"

namespace vantrel {
namespace {

constexpr int kK = 10, kM = 3, kN = kK + kM;
constexpr size_t kShard = 1400;
constexpr int64_t kGroupBytes = kK * kShard;  // data bytes per group

rsref::Shards RandomGroup() {
  std::mt19937 rng(7);
  rsref::Shards s(kN, std::vector<uint8_t>(kShard));
  for (int i = 0; i < kK; ++i)
    for (auto& b : s[i]) b = static_cast<uint8_t>(rng());
  return s;
}

void BM_EncodeISAL(benchmark::State& state) {
  auto rs = ReedSolomon::New(kK, kM);
  rsref::Shards s = RandomGroup();
  std::vector<std::span<uint8_t>> v(s.begin(), s.end());
  for (auto _ : state) {
    rs->Encode(v);
    benchmark::DoNotOptimize(s[kK].data());
  }
  state.SetBytesProcessed(state.iterations() * kGroupBytes);
}
BENCHMARK(BM_EncodeISAL);

void BM_EncodeReference(benchmark::State& state) {
  rsref::Matrix em = rsref::EncodeMatrix(kK, kM);
  rsref::Shards s = RandomGroup();
  rsref::Shards data(s.begin(), s.begin() + kK);
  for (auto _ : state) benchmark::DoNotOptimize(rsref::Encode(em, data));
  state.SetBytesProcessed(state.iterations() * kGroupBytes);
}
BENCHMARK(BM_EncodeReference);

// Three data shards lost, rebuilt from the rest. `vary` changes the loss pattern every group, so
// the inverse cannot be reused; otherwise the same pattern repeats, as in a run of losses.
void BM_ReconstructISAL(benchmark::State& state) {
  const bool vary = state.range(0) != 0;
  auto rs = ReedSolomon::New(kK, kM);
  rsref::Shards s = RandomGroup();
  std::vector<std::span<uint8_t>> v(s.begin(), s.end());
  rs->Encode(v);
  bool present[kN];
  int shift = 0;
  for (auto _ : state) {
    for (int i = 0; i < kN; ++i) present[i] = true;
    for (int j = 0; j < kM; ++j) present[(shift + j * 3) % kK] = false;
    if (vary) shift = (shift + 1) % kK;
    rs->ReconstructData(v, present);
    benchmark::DoNotOptimize(s[0].data());
  }
  state.SetBytesProcessed(state.iterations() * kGroupBytes);
}
BENCHMARK(BM_ReconstructISAL)->Arg(0)->Arg(1)->ArgName("vary");

void BM_ReconstructReference(benchmark::State& state) {
  rsref::Matrix em = rsref::EncodeMatrix(kK, kM);
  rsref::Shards s = RandomGroup();
  rsref::Shards data(s.begin(), s.begin() + kK);
  rsref::Shards parity = rsref::Encode(em, data);
  for (int i = 0; i < kM; ++i) s[kK + i] = parity[i];
  std::vector<bool> present(kN, true);
  for (int j = 0; j < kM; ++j) present[j * 3] = false;
  for (auto _ : state) benchmark::DoNotOptimize(rsref::Reconstruct(em, s, present, kK));
  state.SetBytesProcessed(state.iterations() * kGroupBytes);
}
BENCHMARK(BM_ReconstructReference);

// The encoder as the output path uses it: stamping, copying, padding and coding.
void BM_FecEncoderGroup(benchmark::State& state) {
  auto enc = newFECEncoder(kK, kM, 0);
  std::vector<uint8_t> b(kShard, 0x5A);
  for (auto _ : state) {
    for (int i = 0; i < kK; ++i) benchmark::DoNotOptimize(enc->encode(b).size());
  }
  state.SetBytesProcessed(state.iterations() * kGroupBytes);
}
BENCHMARK(BM_FecEncoderGroup);

// The decoder as the input path uses it, three data datagrams of every group lost.
void BM_FecDecoderGroupWithLoss(benchmark::State& state) {
  auto enc = newFECEncoder(kK, kM, 0);
  std::vector<std::vector<uint8_t>> wire;
  for (int g = 0; g < 64; ++g) {
    for (int i = 0; i < kK; ++i) {
      std::vector<uint8_t> b(kShard, static_cast<uint8_t>(g * kK + i));
      const auto& p = enc->encode(b);
      if (i % 3 != 1) wire.push_back(b);
      for (auto v : p) wire.emplace_back(v.begin(), v.end());
    }
  }
  auto dec = newFECDecoder(kK, kM);
  std::vector<PoolBuffer> out;
  size_t next = 0;
  for (auto _ : state) {
    for (int i = 0; i < kK; ++i) {  // one group's survivors: 7 data + 3 parity
      out.clear();
      dec->decode(wire[next], 0, &out);
      next = (next + 1) % wire.size();
    }
  }
  state.SetBytesProcessed(state.iterations() * kGroupBytes);
}
BENCHMARK(BM_FecDecoderGroupWithLoss);

void BM_NonceFill(benchmark::State& state) {
  nonceAES128 n;
  n.Init();
  uint8_t nonce[16];
  for (auto _ : state) {
    n.Fill(nonce);
    benchmark::DoNotOptimize(nonce);
  }
}
BENCHMARK(BM_NonceFill);

void BM_Crc32Datagram(benchmark::State& state) {
  std::vector<uint8_t> b(kShard, 0x33);
  for (auto _ : state) benchmark::DoNotOptimize(Crc32Ieee(b));
  state.SetBytesProcessed(state.iterations() * kShard);
}
BENCHMARK(BM_Crc32Datagram);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
