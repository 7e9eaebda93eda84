// The session's inbound path: the reader thread's loops and the hand-over to the core.
#include <vector>

#include "base/clock.h"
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
  std::lock_guard lock(mu_);
  // After Close the socket is going away: nothing may be sent on it any more.
  if (die_.IsClosed()) return;
  core_->Input(data, currentMs());
  notifyAfterInput();
  uncork();
}

void UDPSession::notifyAfterInput() {
  // An empty message counts: the reader must take it out of the queue.
  if (core_->Readable()) notifyReadEvent();
  if (core_->Writable()) notifyWriteEvent();
}

}  // namespace vantrel
