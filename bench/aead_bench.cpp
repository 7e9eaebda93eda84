// Packet protection costs on 1400-byte datagrams (1376 bytes of body, the steady state): seal
// alone, seal and open, beside a plain copy of the same bytes for scale; and what a session start
// costs, refused (junk at the gate) and made (Dial).
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "kcp/aead.h"

namespace vantrel {
namespace {

constexpr size_t kSealed = kAeadSealedLimit;
constexpr size_t kBody = kSealed - kAeadOverhead;

PacketKey Psk() {
  uint8_t b[PacketKey::kLen];
  for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<uint8_t>(i * 3 + 1);
  return PacketKey(b);
}

// Both ends past the first round trip: no salts on the wire.
struct Session {
  PacketAead dialer = PacketAead::Dial(Psk(), WallClockMs());
  std::optional<PacketAead> acceptor;

  Session() {
    AeadAcceptor gate(Psk());
    std::vector<uint8_t> b(128);
    std::span<uint8_t> pt;
    std::span<const uint8_t> first;
    b.resize(dialer.Seal(b, 40));
    gate.Accept(b, &first, &acceptor);
    acceptor->Open(b, &pt);
    b.assign(128, 0);
    b.resize(acceptor->Seal(b, 40));
    dialer.Open(b, &pt);
    b.assign(128, 0);
    b.resize(dialer.Seal(b, 40));
    acceptor->Open(b, &pt);
    if (dialer.CarryingSalt() || acceptor->CarryingSalt()) std::abort();
  }
};

void BM_Memcpy1400(benchmark::State& state) {
  std::vector<uint8_t> a(kSealed, 1), b(kSealed);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kSealed);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBody);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Memcpy1400);

void BM_Seal1400(benchmark::State& state) {
  Session s;
  std::vector<uint8_t> buf(datagramLimit, 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.dialer.Seal(buf, kBody + kAeadNumberLen));
  }
  state.SetBytesProcessed(state.iterations() * kBody);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Seal1400);

// Every datagram is opened once, in order, as on a clean path.
void BM_SealOpen1400(benchmark::State& state) {
  Session s;
  std::vector<uint8_t> buf(datagramLimit, 0x5A);
  std::span<uint8_t> pt;
  for (auto _ : state) {
    const size_t n = s.dialer.Seal(buf, kBody + kAeadNumberLen);
    if (s.acceptor->Open({buf.data(), n}, &pt) != OpenStatus::kOk) std::abort();
    benchmark::DoNotOptimize(pt.data());
  }
  state.SetBytesProcessed(state.iterations() * kBody);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealOpen1400);

// A forged session start: one key derivation and one failed decryption at the gate.
void BM_GateRefusesJunk(benchmark::State& state) {
  AeadAcceptor gate(Psk());
  std::vector<uint8_t> junk(kSealed, 0x33);
  junk[7] = 0x80;  // flagged as carrying a salt, so the gate has to try it
  std::span<const uint8_t> pt;
  std::optional<PacketAead> none;
  for (auto _ : state) benchmark::DoNotOptimize(gate.Accept(junk, &pt, &none));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateRefusesJunk);

void BM_Dial(benchmark::State& state) {
  const PacketKey psk = Psk();
  for (auto _ : state) benchmark::DoNotOptimize(PacketAead::Dial(psk, WallClockMs()).NextNumber());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Dial);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
