// Drives two control blocks A (sender) and B (receiver) with a script taken from the fuzzer's
// bytes: sends, flushes, receives, clock steps, deliveries between them (in any order, or dropped),
// and arbitrary datagrams injected into either. After every step it checks the invariants that
// the rest of the transport relies on:
//   - rcv_buf ascending, without duplicates, inside [rcv_nxt, rcv_nxt + rcv_wnd) (the widest
//     rcv_wnd so far: making the window smaller keeps what is stored);
//   - snd_buf ascending inside [snd_una, snd_nxt); an entry holds its payload until acknowledged;
//   - every pool buffer taken is held by exactly one queued segment (none lost, none kept twice);
//   - emitted datagrams are at most mtu bytes and hold whole segments;
//   - while nothing was injected into B, what B hands out is a prefix of what A was given.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/buffer_pool.h"
#include "base/clock.h"
#include "fuzz/fuzz_support.h"
#include "kcp/kcp.h"

namespace vantrel {
namespace {

constexpr uint32_t kConv = 0xC0FFEE;

using fuzz::Script;

uint8_t PatternByte(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); }

void CheckWholeSegments(const KCP& k, const uint8_t* buf, int size) {
  CHECK(size > k.reserved && static_cast<uint32_t>(size) <= k.mtu);
  size_t off = static_cast<size_t>(k.reserved);
  while (off < static_cast<size_t>(size)) {
    SegmentHeader h;
    CHECK(DecodeSegmentHeader({buf + off, static_cast<size_t>(size) - off}, &h));
    CHECK(h.conv == k.conv);
    off += KCP_HEADER_LEN;
    CHECK(h.len <= size - off);
    off += h.len;
  }
}

// widest: the largest rcv_wnd the block has had; a window made smaller later leaves what was
// stored under the wider one in place.
size_t CheckBlock(KCP& k, uint32_t widest) {
  size_t held = 0;
  for (size_t i = 0; i < k.rcv_buf.size(); ++i) {
    const segment& s = k.rcv_buf[i];
    CHECK(_itimediff(s.sn, k.rcv_nxt) >= 0);
    CHECK(_itimediff(s.sn, k.rcv_nxt + widest) < 0);
    if (i > 0) CHECK(_itimediff(s.sn, k.rcv_buf[i - 1].sn) > 0);
    CHECK(s.data);
    ++held;
  }
  for (size_t i = 0; i < k.snd_buf.size(); ++i) {
    const segment& s = k.snd_buf[i];
    CHECK(_itimediff(s.sn, k.snd_una) >= 0);
    CHECK(_itimediff(s.sn, k.snd_nxt) < 0);
    if (i > 0) CHECK(s.sn == k.snd_buf[i - 1].sn + 1);
    CHECK(static_cast<bool>(s.data) == (s.acked == 0));
    CHECK(s.data.size() <= k.mss || !s.data);
    if (s.data) ++held;
  }
  if (k.snd_buf.empty())
    CHECK(k.snd_una == k.snd_nxt);
  else
    CHECK(k.snd_una == k.snd_buf.front().sn);
  for (const segment& s : k.snd_queue) {
    CHECK(s.data && s.data.size() >= 1 && s.data.size() <= k.mss);
    ++held;
  }
  for (const segment& s : k.rcv_queue) {
    CHECK(s.data);
    ++held;
  }
  return held;
}

struct Harness {
  uint32_t now = 0xFFFFFFFFu - 1000;  // the engines' clock; it wraps early in most runs
  std::vector<std::vector<uint8_t>> toB, toA;
  std::unique_ptr<KCP> a, b;
  size_t sent = 0, received = 0;
  bool bTainted = false;
  uint32_t widestA = KCP_WND_DEFAULT, widestB = KCP_WND_DEFAULT;
  // Big enough for a message of 255 full segments; shared by all runs, as making it is slow.
  static inline std::vector<uint8_t> rbuf = std::vector<uint8_t>(256 * datagramLimit);

  Harness(bool stream) {
    a = NewKCP(kConv, [this](PoolBuffer d) {
      CheckWholeSegments(*a, d.data(), static_cast<int>(d.size()));
      toB.emplace_back(d.data() + a->reserved, d.data() + d.size());
    });
    b = NewKCP(kConv, [this](PoolBuffer d) {
      CheckWholeSegments(*b, d.data(), static_cast<int>(d.size()));
      toA.emplace_back(d.data() + b->reserved, d.data() + d.size());
    });
    a->stream = b->stream = stream ? 1 : 0;
  }

  void Deliver(std::vector<std::vector<uint8_t>>& q, KCP& to, Script& s) {
    if (q.empty()) return;
    size_t i = s.U8() % q.size();
    uint8_t mode = s.U8();
    std::vector<uint8_t> d = std::move(q[i]);
    q.erase(q.begin() + static_cast<std::ptrdiff_t>(i));
    if (mode % 8 == 0) return;                               // lost
    if (mode % 8 == 1) q.push_back(d);                       // duplicated
    CHECK(to.Input(d, mode & 0x10, mode & 0x20, now) == 0);  // our own datagrams are always valid
  }

  void Inject(KCP& to, Script& s) {
    uint8_t mode = s.U8();
    std::vector<uint8_t> d = s.Bytes(s.U16() % 1600);
    // Mostly give it the right conv, so that it reaches past the first check.
    if ((mode & 1) && d.size() >= 4) ikcp_encode32u(d.data(), kConv);
    int r = to.Input(d, mode & 2, mode & 4, now);
    CHECK(r >= -3 && r <= 0);
  }

  void Drain() {
    for (;;) {
      int peek = b->PeekSize();
      int n = b->Recv(rbuf);
      if (n < 0) {
        CHECK(peek < 0 || static_cast<size_t>(peek) > rbuf.size());
        return;
      }
      CHECK(n == peek);
      if (!bTainted) {
        CHECK(received + static_cast<size_t>(n) <= sent);
        for (int i = 0; i < n; ++i) CHECK(rbuf[i] == PatternByte(received + i));
      }
      received += static_cast<size_t>(n);
    }
  }
};

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  if (size < 1) return 0;
  size_t poolBefore = txBufferPool().Outstanding();
  Script s(data, size);
  {
    Harness h(s.U8() & 1);
    std::vector<uint8_t> chunk;
    for (int steps = 0; !s.Done() && steps < 4096; ++steps) {
      switch (s.U8() % 12) {
        case 0: {
          size_t n = s.U16() % 4000;
          chunk.resize(n);
          for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(h.sent + i);
          int r = h.a->Send(chunk);
          CHECK(r == 0 || (r == -1 && n == 0) || r == -2);
          if (r == 0) h.sent += n;
          if (r == -2) h.bTainted = true;  // stream mode keeps the top-up bytes; stop comparing
          break;
        }
        case 1: {
          uint32_t d = h.a->flush(s.U8() & 1, h.now);
          CHECK(d >= 1 && d <= h.a->interval);
          break;
        }
        case 2:
          h.b->flush(s.U8() & 1, h.now);
          break;
        case 3:
        case 4:
          h.Deliver(h.toB, *h.b, s);
          break;
        case 5:
          h.Deliver(h.toA, *h.a, s);
          break;
        case 6:
          h.Inject(*h.a, s);
          break;
        case 7:
          h.Inject(*h.b, s);
          h.bTainted = true;
          break;
        case 8:
          h.now += s.U16() % 5000;
          break;
        case 9:
          h.Drain();
          break;
        case 10: {
          uint8_t which = s.U8();
          KCP& k = which & 1 ? *h.a : *h.b;
          switch (which >> 1 & 3) {
            case 0:
              k.WndSize(s.U8() % 64, s.U8() % 64);
              break;
            case 1:
              k.NoDelay(s.U8() % 3 - 1, s.U16() % 200, s.U8() % 4 - 1, s.U8() % 3 - 1);
              break;
            case 2:
              k.SetMtu(s.U16() % 1700);
              break;
            default:
              k.ReserveBytes(s.U8() % 40);
              break;
          }
          break;
        }
        default:
          h.Drain();
          h.a->flush(false, h.now);
          h.b->flush(false, h.now);
          break;
      }
      h.widestA = std::max(h.widestA, h.a->rcv_wnd);
      h.widestB = std::max(h.widestB, h.b->rcv_wnd);
      size_t held = CheckBlock(*h.a, h.widestA) + CheckBlock(*h.b, h.widestB);
      CHECK(txBufferPool().Outstanding() == poolBefore + held);
    }
  }
  CHECK(txBufferPool().Outstanding() == poolBefore);
  return 0;
}
