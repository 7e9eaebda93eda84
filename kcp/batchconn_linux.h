// linuxBatchConn: batchConn over sendmmsg/recvmmsg (internal to tx_linux.cpp and
// readloop_linux.cpp).
#pragma once

#include <atomic>

#include "kcp/tx.h"

namespace vantrel {

namespace batchfaults {
extern std::atomic<int> gFailSend, gFailSendAfter, gFailRecv, gSendLimit;
extern std::atomic<uint64_t> gSendCalls, gRecvCalls;
}  // namespace batchfaults

class linuxBatchConn final : public batchConn {
 public:
  // Most messages handed to one system call; the session never queues more per flush in practice
  // and larger lists simply take several calls.
  static constexpr size_t kMaxBatch = 64;

  linuxBatchConn(UDPConn* conn, bool ipv4) : conn_(conn), ipv4_(ipv4) {}
  int WriteBatch(std::span<batchMsg> msgs, int flags, ErrorPtr* err) override;
  int ReadBatch(std::span<batchMsg> msgs, int flags, ErrorPtr* err) override;

 private:
  UDPConn* conn_;
  bool ipv4_;
};

}  // namespace vantrel
