// The session's inbound path: the reader thread's loops, unsealing, FEC and control-block input.
#include <vector>

#include "kcp/entropy.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "kcp/sess.h"
#include "kcp/snmp.h"

namespace vantrel {
namespace {
constexpr size_t recvBatchLen = 16;
}  // namespace

// Only the dialed peer may feed the session: otherwise whoever reached the port first would own
// it. An IPv4-mapped source counts as its IPv4 form.
bool UDPSession::acceptSource(const SockAddr& from) {
  if (from.SameEndpoint(remote_)) return true;
  sharedSnmp().InErrs.fetch_add(1);
  return false;
}

void UDPSession::readLoop() {
  if (!xconn_) {
    defaultReadLoop();
    return;
  }
  std::vector<uint8_t> storage(recvBatchLen * datagramLimit);
  std::vector<batchMsg> msgs(recvBatchLen);
  for (size_t i = 0; i < recvBatchLen; ++i) {
    msgs[i].Buffer = std::span<uint8_t>(storage.data() + i * datagramLimit, datagramLimit);
  }
  for (;;) {
    ErrorPtr err;
    int n = xconn_->ReadBatch(msgs, 0, &err);
    if (err) {
      if (err->syscall() == "recvmmsg") {
        defaultReadLoop();  // the batched call is unavailable; read one at a time
      } else {
        notifyReadError(Error::Wrap(err));
      }
      return;
    }
    for (int i = 0; i < n; ++i) {
      batchMsg& m = msgs[static_cast<size_t>(i)];
      if (acceptSource(m.Addr)) packetInput(m.Buffer.first(m.N));
    }
  }
}

void UDPSession::defaultReadLoop() {
  std::vector<uint8_t> buf(datagramLimit);
  for (;;) {
    size_t n = 0;
    SockAddr from;
    if (ErrorPtr err = conn_->ReadFrom(buf, &n, &from)) {
      notifyReadError(Error::Wrap(err));
      return;
    }
    if (acceptSource(from)) packetInput(std::span<uint8_t>(buf.data(), n));
  }
}

void UDPSession::packetInput(std::span<uint8_t> data) {
  if (block_) {
    // Refuses short datagrams silently and counts a CRC mismatch in InCsumErrors.
    if (!unsealPacket(data, *block_)) return;
    data = data.subspan(sealHeaderLen);
  }
  if (data.size() < KCP_HEADER_LEN) return;
  kcpInput(data);
}

void UDPSession::notifyAfterInput() {
  // An empty message counts: the reader must take it out of the queue.
  if (kcp_->PeekSize() >= 0) notifyReadEvent();
  uint32_t waiting = static_cast<uint32_t>(kcp_->WaitSnd());
  if (waiting < kcp_->snd_wnd && waiting < kcp_->rmt_wnd) notifyWriteEvent();
}

void UDPSession::kcpInput(std::span<uint8_t> data) {
  uint64_t kcpInErrors = 0, fecErrs = 0, fecRecovered = 0, fecParityShards = 0;
  uint16_t kind;
  ikcp_decode16u(&data[4], &kind);
  if (kind == fecKindData || kind == fecKindParity) {
    std::lock_guard lock(mu_);
    // After Close the decoder's buffers are back in the pool and the socket is going away.
    if (die_.IsClosed()) return;
    // A session opened without FEC still decodes a peer that sends it, once the decoder has
    // learned the peer's group layout from the traffic.
    if (!fecDecoder_) fecDecoder_ = newFECDecoderOnDemand();
    fecRebuilt_.clear();
    fecDecoder_->decode(data, &fecRebuilt_);
    if (kind == fecKindData &&
        kcp_->Input(data.subspan(fecFullHeaderLen), true, ackNoDelay_) != 0) {
      ++kcpInErrors;
    }
    for (PoolBuffer& r : fecRebuilt_) {
      std::span<uint8_t> shard = r.span();
      if (shard.size() >= 2) {
        uint16_t sz;
        ikcp_decode16u(shard.data(), &sz);
        if (sz <= shard.size() && sz >= 2) {
          if (kcp_->Input(shard.subspan(2, sz - 2), false, ackNoDelay_) == 0) {
            ++fecRecovered;
          } else {
            ++kcpInErrors;
          }
          r.reset();
          continue;
        }
      }
      ++fecErrs;
      r.reset();
    }
    fecRebuilt_.clear();
    notifyAfterInput();
    uncork();
    if (kind == fecKindParity) ++fecParityShards;
  } else {
    std::lock_guard lock(mu_);
    if (die_.IsClosed()) return;
    if (kcp_->Input(data, true, ackNoDelay_) != 0) ++kcpInErrors;
    notifyAfterInput();
    uncork();
  }
  Snmp& snmp = sharedSnmp();
  snmp.InPkts.fetch_add(1);
  snmp.InBytes.fetch_add(data.size());
  if (fecParityShards) snmp.FECParityShards.fetch_add(fecParityShards);
  if (kcpInErrors) snmp.KCPInErrors.fetch_add(kcpInErrors);
  if (fecErrs) snmp.FECErrs.fetch_add(fecErrs);
  if (fecRecovered) snmp.FECRecovered.fetch_add(fecRecovered);
}

}  // namespace vantrel
