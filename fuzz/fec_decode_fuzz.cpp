// Feeds the FEC decoder arbitrary datagrams, interleaved with well-formed groups from a real
// encoder (so rebuilds, layout changes and evictions are reached), clock jumps and releases.
// Checks that nothing reads or writes out of bounds (the sanitizers), that every rebuilt shard
// fits a datagram, and that every pool buffer comes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/buffer_pool.h"
#include "base/clock.h"
#include "kcp/fec.h"

using namespace vantrel;

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const size_t baseline = txBufferPool().Outstanding();
  uint32_t now = 1000;  // the decoder's clock, moved by the script
  {
    const uint8_t mode = in.Byte();
    auto dec = (mode & 0x80) ? NewFecDecoderOnDemand()
                             : newFECDecoder(1 + (mode & 15), 1 + ((mode >> 4) & 7));
    const uint8_t sender = in.Byte();
    auto enc = newFECEncoder(1 + (sender & 15), 1 + ((sender >> 4) & 7), 0);
    if (!dec || !enc) std::abort();

    std::vector<PoolBuffer> out;
    std::vector<uint8_t> dg(datagramLimit + 1);
    auto deliver = [&](std::span<const uint8_t> d) {
      out.clear();
      dec->decode(d, now, &out);
      for (const PoolBuffer& b : out) {
        if (b.size() > datagramLimit - fecHeaderLen) std::abort();
      }
    };

    while (!in.Empty()) {
      const uint8_t op = in.Byte();
      switch (op % 5) {
        case 0:
        case 1: {  // a raw datagram, any length from 0 to one past the limit
          const size_t len = in.U16() % (datagramLimit + 2);
          for (size_t i = 0; i < len; ++i) dg[i] = in.Byte();
          deliver({dg.data(), len});
          break;
        }
        case 2: {  // a datagram from the real sender, and its group's parity; some dropped
          const size_t len = fecFullHeaderLen + 2 + in.Byte() * 5;
          std::vector<uint8_t> b(len, static_cast<uint8_t>(op));
          const uint8_t drop = in.Byte();
          const auto& parity = enc->encode(b);
          if (!(drop & 1)) deliver(b);
          for (size_t i = 0; i < parity.size(); ++i) {
            if (!(drop & (2u << (i % 7)))) deliver(parity[i]);
          }
          break;
        }
        case 3:
          now += static_cast<uint32_t>(in.U16()) * 16;
          break;
        case 4:
          dec->release();
          break;
      }
    }
    out.clear();
  }
  if (txBufferPool().Outstanding() != baseline) std::abort();  // a pool buffer leaked
  return 0;
}
