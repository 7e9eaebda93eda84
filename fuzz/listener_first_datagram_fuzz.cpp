// Feeds datagrams from a handful of sources into a SessionListener's dispatch (admission, routing,
// replacement, closed conversations, the session cap) on a loop of the fuzzer's own thread, with
// an acceptor that keeps, holds, releases and closes sessions as the input says.
//
// Input: records of [control 1][length 2, little-endian][datagram]; a record cut short by the end
// of the input takes what is left. Control: bits 0-2 pick the source (four ports, each in its
// IPv4 and its IPv4-mapped IPv6 form, which must route alike); bit 3 closes the oldest session
// kept, bit 4 the newest; bit 5 makes the acceptor hold new sessions' input, bit 6 releases every
// held session. Datagrams that look like segments are the interesting ones, so with bit 7 the
// first 24 bytes are laid over a well-formed header (conv from the input, PUSH, sn 0 or 1).
//
// Checks, after every record and at the end:
//   - every session routed is counted in the cap, and the cap is never exceeded;
//   - a session was made only by a datagram that opens a conversation;
//   - a held session holds at most Session::kHoldLimit datagrams;
//   - once everything is closed, the cap counts nothing and every pool buffer is back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/buffer_pool.h"
#include "base/event_loop.h"
#include "base/sockaddr.h"
#include "fuzz/fuzz_support.h"
#include "session/listener.h"

namespace vantrel {
namespace {

constexpr size_t kCap = 5;

SockAddr Source(unsigned i) {
  const std::string port = std::to_string(41000 + (i & 3));
  SockAddr a;
  CHECK(SockAddr::ParseNumeric((i & 4 ? "[::ffff:127.0.0.1]:" : "127.0.0.1:") + port, &a));
  return a;
}

bool Opens(std::span<const uint8_t> d) {
  // The same reading as the listener's, kept independent of it: PUSH with sn 0, length fitting,
  // behind an FEC data header when there is one.
  if (d.size() >= 6 && d[4] == 0xf2 && d[5] == 0) return false;
  if (d.size() >= 6 && d[4] == 0xf1 && d[5] == 0) {
    if (d.size() < 8) return false;
    d = d.subspan(8);
  }
  if (d.size() < 24 || d[4] != 81) return false;
  auto le32 = [&](size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
           uint32_t(d[at + 3]) << 24;
  };
  return le32(12) == 0 && le32(20) <= d.size() - 24;
}

void Run(std::span<const uint8_t> in) {
  // The loop is never run: its maker's thread is its loop thread, and nothing here waits.
  static EventLoop* loop = new EventLoop();
  // A UDP socket with GRO kept open for the whole process: the kernel switches its GRO machinery
  // on with the first such socket and off with the last, which costs milliseconds each time.
  static SessionListener* keeper = [] {
    std::unique_ptr<SessionListener> k;
    CHECK(SessionListener::Listen(loop, ":0", &k) == nullptr);
    return k.release();
  }();
  (void)keeper;
  const size_t buffersBefore = txBufferPool().Outstanding();
  auto cap = std::make_shared<SessionCap>(kCap);
  std::vector<std::unique_ptr<Session>> kept;
  bool holdNew = false;
  size_t made = 0;
  {
    std::unique_ptr<SessionListener> l;
    CHECK(SessionListener::Listen(loop, ":0", &l) == nullptr);
    l->SetSessionCap(cap);
    l->SetAcceptor([&](std::unique_ptr<Session> s) {
      ++made;
      if (holdNew) s->HoldInput();
      kept.push_back(std::move(s));
    });
    std::vector<uint8_t> d;
    while (in.size() >= 1) {
      const uint8_t ctl = in[0];
      size_t len = in.size() >= 3 ? size_t(in[1]) | size_t(in[2]) << 8 : 0;
      in = in.subspan(std::min<size_t>(3, in.size()));
      len = std::min(len, in.size());
      d.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
      in = in.subspan(len);
      if ((ctl & 0x80) && d.size() >= 24) {
        d[4] = 81;                  // PUSH
        std::memset(&d[12], 0, 4);  // sn 0 ...
        d[12] = d[5] & 1;           // ... or 1
        std::memset(&d[20], 0, 4);  // no payload claimed beyond what is there
        d[20] = static_cast<uint8_t>(std::min<size_t>(d.size() - 24, d[6]));
      }
      holdNew = ctl & 0x20;
      const size_t madeBefore = made;
      const bool opens = Opens(d);
      l->Dispatch(d, Source(ctl & 7), SockAddr());
      CHECK(made == madeBefore || (made == madeBefore + 1 && opens));
      if ((ctl & 0x08) && !kept.empty()) kept.erase(kept.begin());
      if ((ctl & 0x10) && !kept.empty()) kept.pop_back();
      if (ctl & 0x40) {
        for (auto& s : kept) s->ReleaseInput();
      }
      CHECK(cap->open.load() == l->Routed());
      CHECK(l->Routed() <= kCap);
      for (auto& s : kept) CHECK(s->Held() <= Session::kHoldLimit);
    }
    l->Close();
    CHECK(cap->open.load() == 0);
  }
  kept.clear();
  CHECK(txBufferPool().Outstanding() == buffersBefore);
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantrel::Run(std::span<const uint8_t>(data, size));
  return 0;
}
