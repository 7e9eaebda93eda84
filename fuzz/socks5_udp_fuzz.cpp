// UDP through the tunnel: the SOCKS5 UDP header and the association's datagram framing.
//
// The first byte picks the part:
//   header     the bytes as a SOCKS5 UDP datagram: a header taken ends inside the datagram, its
//              FRAG is the third byte, its address re-encodes to the very bytes it was read from
//              (and a name carries no control byte), and a reply built from the address and data
//              parses back to the same address and data;
//   datagrams  a script drives an opening core A and an accepting core B: A sends datagrams of
//              any size (up to past the largest) on flows numbered in order; their datagrams go
//              to B in any order, dropped or twice; forged fragments (flows with the top bit set,
//              any number, index, count and bytes) are fed to B; time moves. After every step:
//              what B hands out on A's flows is exactly what A sent on them, each at most once,
//              and B holds no more partial datagrams than its bound.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <map>
#include <set>

#include "base/buffer_pool.h"
#include "fuzz/datagram_queue.h"
#include "fuzz/fuzz_support.h"
#include "gateway/front/socks5_udp.h"
#include "kcp/conn_core.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"

namespace vantrel {
namespace {

void FuzzHeader(std::span<const uint8_t> in) {
  Socks5UdpHeader h;
  const char* why = "";
  if (!ParseSocks5UdpHeader(in, &h, &why)) {
    CHECK(why != nullptr && why[0] != '\0');
    return;
  }
  CHECK(h.dataAt <= in.size() && h.dataAt > kSocks5UdpPrefixLen);
  CHECK(h.frag == in[2]);
  std::vector<uint8_t> again;
  AppendTunnelAddress(h.destination, &again);
  CHECK(again.size() == h.dataAt - kSocks5UdpPrefixLen);
  CHECK(std::memcmp(again.data(), in.data() + kSocks5UdpPrefixLen, again.size()) == 0);
  if (h.destination.type == TunnelDestination::Type::kName) {
    for (uint8_t c : h.destination.address) CHECK(c >= 0x20 && c != 0x7F);
  }
  std::vector<uint8_t> reply;
  BuildSocks5UdpReply(in.subspan(kSocks5UdpPrefixLen), &reply);
  Socks5UdpHeader back;
  CHECK(ParseSocks5UdpHeader(reply, &back, &why));
  CHECK(back.frag == 0 && back.dataAt == h.dataAt);
  CHECK(back.destination.HostPort() == h.destination.HostPort());
  CHECK(reply.size() == in.size());
  CHECK(std::memcmp(reply.data() + back.dataAt, in.data() + h.dataAt, in.size() - h.dataAt) == 0);
}

void FuzzDatagrams(const uint8_t* data, size_t size) {
  fuzz::Script script(data, size);
  BufferPool pool;
  Snmp snmp;
  fuzz::DatagramQueue outA(pool), outB(pool);
  CoreOptions oa, ob;
  oa.streams = CoreOptions::Streams::kOpen;
  ob.streams = CoreOptions::Streams::kAccept;
  ConnCore a(std::move(oa), outA, pool, snmp), b(std::move(ob), outB, pool, snmp);
  if (script.U8() & 1) a.SetFec(4, 2);
  uint32_t now = 1000;
  std::map<uint32_t, std::vector<uint8_t>> sent;  // by flow
  std::set<uint32_t> handedOut;
  std::vector<PoolBuffer> onTheWay;
  std::vector<ConnCore::ReceivedDatagram> got;
  auto check = [&] {
    b.TakeDatagrams(&got);
    for (const ConnCore::ReceivedDatagram& d : got) {
      if (d.flow & 0x80000000u) continue;  // forged
      auto it = sent.find(d.flow);
      CHECK(it != sent.end());
      CHECK(it->second == d.bytes);
      CHECK(handedOut.insert(d.flow).second);
    }
    CHECK(b.DatagramsInReassembly() <= ConnCore::kReassemblyMessages);
  };
  uint32_t nextFlow = 1;
  for (int step = 0; step < 64 && !script.Done(); ++step) {
    switch (script.U8() % 6) {
      case 0: {  // A sends one datagram
        size_t n = script.U16();
        if (script.U8() & 1) n *= 2;  // up to past the largest
        std::vector<uint8_t> bytes(n, static_cast<uint8_t>(nextFlow));
        for (size_t i = 0; i < n; i += 97) bytes[i] = static_cast<uint8_t>(i >> 3);
        if (a.SendDatagram(nextFlow, bytes, now) == ConnCore::DatagramResult::kSent) {
          sent[nextFlow] = std::move(bytes);
        }
        ++nextFlow;
        for (PoolBuffer& d : outA.q) onTheWay.push_back(std::move(d));
        outA.q.clear();
        break;
      }
      case 1:
      case 2: {  // one on the way arrives (maybe twice), or is lost
        if (onTheWay.empty()) break;
        const size_t i = script.U16() % onTheWay.size();
        const uint8_t fate = script.U8() % 4;
        // Input may rewrite a datagram in place: the second copy is taken first.
        PoolBuffer copy = pool.Get(onTheWay[i].size());
        std::memcpy(copy.data(), onTheWay[i].data(), onTheWay[i].size());
        if (fate != 0) b.Input(onTheWay[i].Span(), now);
        if (fate == 3) b.Input(copy.Span(), now);
        onTheWay.erase(onTheWay.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      case 3: {  // a forged fragment
        std::vector<uint8_t> payload(10);
        const uint32_t flow = 0x80000000u | script.U16();
        const uint32_t number = script.U16();
        ikcp_encode32u(payload.data(), flow);
        ikcp_encode32u(payload.data() + 4, number);
        payload[8] = script.U8();
        payload[9] = script.U8();
        const std::vector<uint8_t> more = script.Bytes(script.U8() % 64);
        payload.insert(payload.end(), more.begin(), more.end());
        SegmentHeader h;
        h.cmd = KCP_CMD_DATAGRAM;
        h.len = static_cast<uint32_t>(payload.size());
        PoolBuffer d = pool.Get(KCP_HEADER_LEN + payload.size());
        uint8_t* p = EncodeSegmentHeader(h, d.data());
        std::memcpy(p, payload.data(), payload.size());
        b.Input(d.Span(), now);
        break;
      }
      case 4:  // time passes
        now += script.U16() % 3000;
        a.Advance(now);
        b.Advance(now);
        outA.q.clear();
        break;
      default:  // everything on the way arrives, in order
        for (PoolBuffer& d : onTheWay) b.Input(d.Span(), now);
        onTheWay.clear();
        break;
    }
    outB.q.clear();
    check();
  }
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 2) {
    case 0:
      vantrel::FuzzHeader(rest);
      break;
    default:
      vantrel::FuzzDatagrams(rest.data(), rest.size());
      break;
  }
  return 0;
}
