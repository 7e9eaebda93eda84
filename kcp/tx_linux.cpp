// The Linux batched wrapper's send half, and the fault seam shared with its receive half.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "kcp/batchconn_linux.h"
#include "kcp/tx.h"

namespace vantrel {

namespace batchfaults {
std::atomic<int> gFailSend{0}, gFailSendAfter{0}, gFailRecv{0}, gSendLimit{0};
std::atomic<uint64_t> gSendCalls{0}, gRecvCalls{0};

void FailSendmmsg(int errnum, int afterCalls) {
  // The countdown is stored before the error number, so a sender that sees the new fault also sees
  // its countdown.
  gFailSendAfter.store(afterCalls);
  gFailSend.store(errnum);
}
void FailRecvmmsg(int errnum) { gFailRecv.store(errnum); }
void LimitSendmmsg(int sendLimit) { gSendLimit.store(sendLimit); }
uint64_t SendmmsgCalls() { return gSendCalls.load(); }
uint64_t RecvmmsgCalls() { return gRecvCalls.load(); }
}  // namespace batchfaults

std::unique_ptr<batchConn> newBatchConn(UDPConn* conn, bool ipv4) {
  return std::make_unique<linuxBatchConn>(conn, ipv4);
}

// Builds one header, one buffer entry and one address per message on the stack, then makes a
// single sendmmsg call. The result may be smaller than msgs.size(); UDPSession::tx calls again
// with the remainder.
int linuxBatchConn::WriteBatch(std::span<batchMsg> msgs, int flags, ErrorPtr* err) {
  *err = nullptr;
  if (msgs.empty()) return 0;
  size_t count = msgs.size();
  if (int limit = batchfaults::gSendLimit.load(); limit > 0 && count > size_t(limit)) {
    count = size_t(limit);
  }
  if (count > kMaxBatch) count = kMaxBatch;
  mmsghdr hdrs[kMaxBatch];
  iovec iovs[kMaxBatch];
  SockAddr addrs[kMaxBatch];
  for (size_t i = 0; i < count; ++i) {
    iovs[i] = {msgs[i].Buffer.data(), msgs[i].Buffer.size()};
    // The headers point into this local array, so the converted addresses must stay in place until
    // the system call returns.
    addrs[i] = ipv4_ ? msgs[i].Addr.Unmapped() : msgs[i].Addr.Mapped();
    hdrs[i] = {};
    hdrs[i].msg_hdr.msg_name = addrs[i].get();
    hdrs[i].msg_hdr.msg_namelen = addrs[i].len();
    hdrs[i].msg_hdr.msg_iov = &iovs[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    if (conn_->closed()) {
      *err = Error::Wrap(errClosedConn());
      return 0;
    }
    batchfaults::gSendCalls.fetch_add(1, std::memory_order_relaxed);
    // The countdown moves only while a fault is set. With afterCalls 2, fetch_sub yields 2, then
    // 1, then 0, so the third call is the first to fail.
    if (int forced = batchfaults::gFailSend.load();
        forced != 0 && batchfaults::gFailSendAfter.fetch_sub(1) <= 0) {
      *err = Error::FromErrno("sendmmsg", forced);
      return 0;
    }
    int n = ::sendmmsg(conn_->fd(), hdrs, static_cast<unsigned>(count), flags | MSG_NOSIGNAL);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    // A failure after shutdown is reported as a closed connection instead of under the name
    // sendmmsg, which tx would take as a cue to switch to single sends for good.
    if (conn_->closed()) {
      *err = Error::Wrap(errClosedConn());
      return 0;
    }
    *err = Error::FromErrno("sendmmsg", n < 0 ? errno : EIO);
    return 0;
  }
}

}  // namespace vantrel
