// The session's outbound path (output, uncork, tx) and its periodic update.
#include <chrono>
#include <cstring>

#include "kcp/entropy.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "kcp/sess.h"
#include "kcp/snmp.h"
#include "kcp/timedsched.h"

namespace vantrel {

// buf is the control block's own buffer, lent for the duration of this call: whatever leaves must
// be copied. FEC framing comes first so that sealing covers the FEC header.
void UDPSession::output(std::span<uint8_t> buf) {
  const std::vector<std::span<uint8_t>>* parity = nullptr;
  if (fecEncoder_) parity = &fecEncoder_->encode(buf);
  if (block_) {
    sealPacket(buf, *nonce_, *block_);
    if (parity) {
      for (std::span<uint8_t> p : *parity) sealPacket(p, *nonce_, *block_);
    }
  }
  queueCopy(buf);
  if (parity) {
    for (std::span<uint8_t> p : *parity) queueCopy(p);
  }
}

void UDPSession::queueCopy(std::span<const uint8_t> datagram) {
  PoolBuffer copy = txBufferPool().Get(datagram.size());
  std::memcpy(copy.data(), datagram.data(), datagram.size());
  batchMsg msg;
  msg.Buffer = copy.span();
  msg.Addr = remote_;
  txqueue_.push_back(msg);
  txbufs_.push_back(std::move(copy));
}

void UDPSession::uncork() {
  if (txqueue_.empty()) return;
  tx(txqueue_);
  // Sent or not, the buffers go back now; both lists keep their storage for the next flush.
  txqueue_.clear();
  txbufs_.clear();
}

void UDPSession::tx(std::span<batchMsg> queue) {
  if (!xconn_ || xconnWriteError_) {
    defaultTx(queue);
    return;
  }
  uint64_t npkts = 0, nbytes = 0;
  while (!queue.empty()) {
    ErrorPtr err;
    int n = xconn_->WriteBatch(queue, 0, &err);
    if (!err) {
      for (int i = 0; i < n; ++i) nbytes += queue[static_cast<size_t>(i)].Buffer.size();
      npkts += static_cast<uint64_t>(n);
      queue = queue.subspan(static_cast<size_t>(n));
      continue;
    }
    if (err->syscall() == "sendmmsg") {
      // The batched call itself is unavailable: send one by one from now on, starting with what
      // this call did not take. Nothing is reported; nothing is lost.
      xconnWriteError_ = err;
      break;
    }
    notifyWriteError(Error::Wrap(err));
    queue = {};  // the rest is dropped; retransmission recovers it
    break;
  }
  if (npkts > 0) {
    sharedSnmp().OutPkts.fetch_add(npkts);
    sharedSnmp().OutBytes.fetch_add(nbytes);
  }
  if (xconnWriteError_ && !queue.empty()) defaultTx(queue);
}

void UDPSession::defaultTx(std::span<batchMsg> queue) {
  uint64_t npkts = 0, nbytes = 0;
  for (batchMsg& msg : queue) {
    size_t n = 0;
    if (ErrorPtr err = conn_->WriteTo(msg.Buffer, msg.Addr, &n)) {
      notifyWriteError(Error::Wrap(err));
      break;
    }
    ++npkts;
    nbytes += n;
  }
  if (npkts > 0) {
    sharedSnmp().OutPkts.fetch_add(npkts);
    sharedSnmp().OutBytes.fetch_add(nbytes);
  }
}

void UDPSession::update() {
  // The chain ends at the first pass that finds the session closed; dropping the callable then
  // releases the chain's hold on the session.
  if (die_.IsClosed()) return;
  uint32_t delayMs;
  {
    std::lock_guard lock(mu_);
    // Checked again under the lock: a pass that waited for mu_ while Close ran must not touch the
    // socket Close is about to close.
    if (die_.IsClosed()) return;
    delayMs = kcp_->flush(false);
    uint32_t waiting = static_cast<uint32_t>(kcp_->WaitSnd());
    if (waiting < kcp_->snd_wnd && waiting < kcp_->rmt_wnd) notifyWriteEvent();
    uncork();
  }
  sessionSched().Put([self = shared_from_this()] { self->update(); },
                     Clock::now() + std::chrono::milliseconds(delayMs));
}

}  // namespace vantrel
