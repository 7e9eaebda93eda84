// Batched datagram I/O: batchMsg and batchConn, one system call for many datagrams.
//
// A batchConn is a view of a UDPConn that sends and receives lists of datagrams with
// sendmmsg/recvmmsg. When the batched system call itself fails, the error names that call
// (Error::syscall() is "sendmmsg" or "recvmmsg"), so the caller can fall back to one datagram per
// call; every other failure (the socket was shut down) carries no call name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/sockaddr.h"
#include "kcp/udpconn.h"

namespace vantrel {

// One datagram of a batched operation. The message does not own Buffer: on send the caller keeps
// the bytes alive until WriteBatch returns; on receive the caller provides the space.
struct batchMsg {
  std::span<uint8_t> Buffer;  // send: the datagram; receive: the space to fill
  SockAddr Addr;              // send: destination; receive: filled with the source
  size_t N = 0;               // receive: bytes filled (a longer datagram is cut to Buffer)
};

class batchConn {
 public:
  virtual ~batchConn() = default;
  // Sends msgs from the front in one system call where possible. Returns the number sent (at
  // least 1) and no error, or 0 and an error. Blocks while the send buffer is full.
  virtual int WriteBatch(std::span<batchMsg> msgs, int flags, ErrorPtr* err) = 0;
  // Blocks for at least one datagram, then takes whatever else is waiting, up to msgs.size().
  // Returns the number of entries filled, or 0 and an error.
  virtual int ReadBatch(std::span<batchMsg> msgs, int flags, ErrorPtr* err) = 0;
};

// The batched view of conn, in its IPv4 or IPv6 flavour (sockaddr form of the addresses). conn
// must outlive the view. Returns null where the platform has no batched calls.
std::unique_ptr<batchConn> newBatchConn(UDPConn* conn, bool ipv4);

// Test seam: make the batched system calls fail, process-wide, as an old kernel would. errnum 0
// turns the fault off; afterCalls lets that many sendmmsg calls through first. sendLimit > 0
// makes one sendmmsg call take at most that many messages.
namespace batchfaults {
void FailSendmmsg(int errnum, int afterCalls = 0);
void FailRecvmmsg(int errnum);
void LimitSendmmsg(int sendLimit);
// Batched system calls made since start-up (successful or not, faults included).
uint64_t SendmmsgCalls();
uint64_t RecvmmsgCalls();
}  // namespace batchfaults

}  // namespace vantrel
