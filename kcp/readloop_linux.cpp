// The Linux batched wrapper's receive half.
#include <sys/socket.h>

#include <cerrno>

#include "kcp/batchconn_linux.h"

namespace vantrel {

int linuxBatchConn::ReadBatch(std::span<batchMsg> msgs, int flags, ErrorPtr* err) {
  *err = nullptr;
  if (msgs.empty()) return 0;
  size_t count = msgs.size() < kMaxBatch ? msgs.size() : kMaxBatch;
  mmsghdr hdrs[kMaxBatch];
  iovec iovs[kMaxBatch];
  for (size_t i = 0; i < count; ++i) {
    iovs[i] = {msgs[i].Buffer.data(), msgs[i].Buffer.size()};
    hdrs[i] = {};
    hdrs[i].msg_hdr.msg_name = msgs[i].Addr.get();
    hdrs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    hdrs[i].msg_hdr.msg_iov = &iovs[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    if (conn_->closed()) {
      *err = Error::Wrap(errClosedConn());
      return 0;
    }
    batchfaults::gRecvCalls.fetch_add(1, std::memory_order_relaxed);
    if (int forced = batchfaults::gFailRecv.load()) {
      *err = Error::FromErrno("recvmmsg", forced);
      return 0;
    }
    // MSG_WAITFORONE: block for the first datagram only, then take what is already queued.
    int n = ::recvmmsg(conn_->fd(), hdrs, static_cast<unsigned>(count), flags | MSG_WAITFORONE,
                       nullptr);
    // A shut-down socket reads as empty datagrams; the flag tells them from real ones.
    if (conn_->closed()) {
      *err = Error::Wrap(errClosedConn());
      return 0;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = Error::FromErrno("recvmmsg", n < 0 ? errno : EIO);
      return 0;
    }
    for (int i = 0; i < n; ++i) {
      *msgs[i].Addr.mutable_len() = hdrs[i].msg_hdr.msg_namelen;
      msgs[i].N = hdrs[i].msg_len;
    }
    return n;
  }
}

}  // namespace vantrel
