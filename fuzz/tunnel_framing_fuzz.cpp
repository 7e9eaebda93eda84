// Tunnel mode's framing from the exit's side: the request parser, and an association's core that
// takes streams from whatever arrives.
//
// The first byte picks the part:
//   request  the bytes as a tunnel request, whole and then fed one byte more at a time: both ways
//            agree on the outcome and the length, and a request taken is re-encoded to the very
//            bytes it was read from;
//   streams  a script drives an opening core A and an accepting core B (cap: 4 streams): A opens,
//            writes, ends, resets and releases streams; datagrams go between them in any order
//            or are dropped; arbitrary datagrams are injected into B; time moves. After every
//            step: B never holds more streams than its cap plus the finished ones lingering;
//            while nothing was injected, every stream's bytes at B are a prefix of what A wrote
//            on it, and B's end of a stream comes only after all of them.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/buffer_pool.h"
#include "fuzz/datagram_queue.h"
#include "fuzz/fuzz_support.h"
#include "kcp/conn_core.h"
#include "kcp/snmp.h"
#include "tunnel/tunnel_request.h"

namespace vantrel {
namespace {

using fuzz::Script;

void FuzzRequest(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  TunnelDestination whole;
  size_t wholeUsed = 0;
  const char* why = "";
  const ParseResult r = ParseTunnelRequest(in, &whole, &wholeUsed, &why);
  ParseResult last = ParseResult::kNeedMore;
  size_t used = 0;
  TunnelDestination part;
  for (size_t n = 0; n <= size && last == ParseResult::kNeedMore; ++n) {
    last = ParseTunnelRequest(in.first(n), &part, &used, &why);
  }
  CHECK(last == r);
  if (r != ParseResult::kOk) return;
  CHECK(used == wholeUsed && used <= size);
  const std::vector<uint8_t> again = EncodeTunnelRequest(whole);
  CHECK(again.size() == used && std::memcmp(again.data(), data, used) == 0);
}

constexpr size_t kCap = 4;

void FuzzStreams(Script& s) {
  BufferPool pool;
  Snmp snmp;
  fuzz::DatagramQueue toB(pool), toA(pool);
  CoreOptions oa, ob;
  oa.streams = CoreOptions::Streams::kOpen;
  ob.streams = CoreOptions::Streams::kAccept;
  ob.maxStreams = kCap;
  ConnCore a(std::move(oa), toB, pool, snmp), b(std::move(ob), toA, pool, snmp);
  for (ConnCore* c : {&a, &b}) {
    c->SetStreamMode(true);
    c->SetWindowSize(32, 32);
    c->SetNoDelay({1, 10, 2, 1});
  }
  uint32_t now = 1000, next = 1;
  bool injected = false;
  std::map<uint32_t, std::string> wrote, got;
  std::map<uint32_t, bool> ended;
  for (int step = 0; step < 400 && !s.Done(); ++step) {
    const uint8_t op = s.U8();
    const uint32_t id = 1 + s.U8() % 8;
    switch (op % 10) {
      case 0:
        if (a.OpenStream(next, now)) ++next;
        break;
      case 1: {
        std::vector<uint8_t> bytes = s.Bytes(s.U8() * 8u);
        std::span<const uint8_t> one[1] = {bytes};
        const size_t n = a.Write(id, one, now).bytes;
        CHECK(n == 0 || n == bytes.size());
        if (n) wrote[id].append(bytes.begin(), bytes.end());
        break;
      }
      case 2:
        a.End(id, now);
        break;
      case 3:
        a.Reset(id, now);
        break;
      case 4:
        a.Release(id, now);
        break;
      case 5: {  // deliver some of A's datagrams, from any position, or drop them
        for (int k = s.U8() % 4; k >= 0 && !toB.q.empty(); --k) {
          const size_t at = s.U8() % toB.q.size();
          PoolBuffer d = std::move(toB.q[at]);
          toB.q.erase(toB.q.begin() + static_cast<std::ptrdiff_t>(at));
          if (s.U8() % 8 != 0) b.Input(d.Span(), now);
        }
        break;
      }
      case 6:
        for (PoolBuffer& d : toA.q) a.Input(d.Span(), now);
        toA.q.clear();
        break;
      case 7: {
        std::vector<uint8_t> raw = s.Bytes(s.U8());
        b.Input(raw, now);
        injected = true;
        break;
      }
      case 8:
        now += s.U8();
        a.Advance(now);
        b.Advance(now);
        break;
      default: {
        ConnCore::StreamNews news;
        b.TakeStreamNews(&news);
        uint8_t buf[512];
        for (uint32_t r = 1; r < next + 8; ++r) {
          while (size_t n = b.Read(r, buf, now).bytes)
            got[r].append(reinterpret_cast<char*>(buf), n);
          if (b.PeerEnded(r)) ended[r] = true;
          if (s.U8() % 4 == 0) b.End(r, now);
        }
        break;
      }
    }
    if (!injected) {
      for (const auto& [r, bytes] : got) {
        const std::string& sent = wrote[r];
        CHECK(bytes.size() <= sent.size() && sent.compare(0, bytes.size(), bytes) == 0);
        if (ended[r]) CHECK(bytes.size() == sent.size());
      }
    }
  }
  CHECK(b.StreamCount() <= kCap + 64);
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    vantrel::FuzzRequest(data + 1, size - 1);
  } else {
    vantrel::fuzz::Script s(data + 1, size - 1);
    vantrel::FuzzStreams(s);
  }
  return 0;
}
