// The session's outbound path (the core's packet writer, uncork, tx) and its periodic update.
#include <chrono>

#include "base/clock.h"
#include "kcp/kcp.h"
#include "kcp/sess.h"
#include "kcp/snmp.h"
#include "kcp/timedsched.h"

namespace vantrel {

PoolBuffer UDPSession::TxWriter::GetBuffer() { return txBufferPool().Get(); }

void UDPSession::TxWriter::Write(PoolBuffer datagram) {
  batchMsg msg;
  msg.Buffer = datagram.span();
  msg.Addr = s_.remote_;
  s_.txqueue_.push_back(msg);
  // The span stays valid: moving the handle does not move the bytes.
  s_.txbufs_.push_back(std::move(datagram));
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
    const uint32_t now = currentMs();
    core_->Advance(now);
    if (core_->Writable()) notifyWriteEvent();
    uncork();
    // An idle core needs no pass, but a Write or an input from another thread would not shorten
    // a long sleep: the chain keeps the engine's beat until event loops replace it.
    delayMs = core_->Delay(now);
    if (delayMs == ConnCore::kIdle) delayMs = core_->kcp().interval;
  }
  sessionSched().Put([self = shared_from_this()] { self->update(); },
                     Clock::now() + std::chrono::milliseconds(delayMs));
}

}  // namespace vantrel
