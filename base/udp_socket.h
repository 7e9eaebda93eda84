// UdpSocket: one non-blocking UDP socket and the datagram I/O of the whole transport: batched
// receive (recvmmsg, with UDP_GRO where the kernel has it) and batched send (sendmmsg, with
// UDP_SEGMENT for runs of equal-size datagrams to one destination where the kernel has it), each
// with a one-datagram-per-call fallback taken, for good, the first time the batched call reports
// that it does not exist (ENOSYS). Dialed sessions and the listener use it alike. The wire is
// always the same datagrams: offload only changes how many system calls carry them.
//
// Thread safety: none. A socket belongs to one event loop (or one thread) and is used only there.
//
// Buffers. Receive fills the caller's RecvBatch, whose views stay valid until the next Receive
// into the same batch. Queue takes ownership of the datagram's pool buffer; Flush gives every
// sent or dropped buffer back to its pool before it returns, and keeps those it could not send
// yet (socket buffer full) in order for the next Flush. Shutdown and the destructor give back
// whatever is still queued.
//
// Not guaranteed: delivery (it is UDP), and that a blocked Flush ever happens on loopback, where
// the kernel drops at the full receiver instead of pushing back on the sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/buffer_pool.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/sockaddr.h"

namespace vantrel {

// One received datagram: a view into a RecvBatch. Addresses are in the socket's form (IPv4-mapped
// IPv6 on a dual-stack socket).
struct RecvDatagram {
  std::span<uint8_t> data;
  SockAddr from;
  SockAddr to;  // the local address it was sent to (port 0); empty unless EnableDestAddr()
};

// Scratch space for one Receive: kMaxBatch system-call entries of 64 KiB each (a GRO entry holds
// several datagrams). About 1 MiB: keep one per thread, not one per socket.
class RecvBatch {
 public:
  static constexpr size_t kMaxBatch = 16;
  RecvBatch();
  ~RecvBatch();
  RecvBatch(const RecvBatch&) = delete;
  RecvBatch& operator=(const RecvBatch&) = delete;

  // The datagrams of the last Receive, each a separate datagram even when the kernel coalesced
  // them.
  std::span<RecvDatagram> Datagrams() { return {out_.data(), count_}; }

 private:
  friend class UdpSocket;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<RecvDatagram> out_;  // keeps its size; count_ of them are the last Receive's
  size_t count_ = 0;
};

// What one Flush did.
struct SendResult {
  size_t datagrams = 0;  // sent (a coalesced message counts each of its datagrams)
  size_t bytes = 0;      // sent, payload only
  // The socket buffer is full: the rest stays queued; Flush again on EPOLLOUT.
  bool blocked = false;
  ErrorPtr err;  // first hard send error (its datagrams were dropped), or null
};

class UdpSocket {
  struct Private {
    explicit Private() = default;
  };

 public:
  // A non-blocking socket on the wildcard address with a system-chosen port: IPv4 only when ipv4,
  // dual-stack IPv6 otherwise.
  static ErrorPtr Open(bool ipv4, std::unique_ptr<UdpSocket>* out);
  // A non-blocking socket bound to `local`; an IPv6 socket is always dual-stack, so [::] takes
  // IPv4 peers too.
  // reusePort: SO_REUSEPORT, so that several sockets (one per event loop) share one address and
  // the kernel spreads peers over them by their addresses, each peer always to the same socket.
  static ErrorPtr Bind(const SockAddr& local, std::unique_ptr<UdpSocket>* out,
                       bool reusePort = false);
  UdpSocket(Private, UniqueFd fd, SockAddr local);  // for Open and Bind only
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Valid for the socket's whole life, Shutdown included: the owner unregisters it from its
  // loop before destroying the socket, and the number cannot be reused meanwhile.
  int Fd() const { return fd_.get(); }
  // The bound address, read once when the socket was opened.
  const SockAddr& LocalAddr() const { return local_; }
  bool IPv4() const { return local_.Family() == AF_INET; }
  // An address in the form this socket's calls take: IPv4-mapped on a dual-stack socket.
  SockAddr ForSocket(const SockAddr& a) const { return IPv4() ? a.Unmapped() : a.Mapped(); }
  // SO_RCVBUF / SO_SNDBUF. The kernel may cap the value; that is not an error.
  ErrorPtr SetReadBuffer(int bytes);
  ErrorPtr SetWriteBuffer(int bytes);
  // Reports each datagram's destination address (IP_PKTINFO / IPV6_RECVPKTINFO), so that a socket
  // bound to a wildcard address can reply from the address its peer sent to.
  ErrorPtr EnableDestAddr();
  // Offload in use: sends coalesce runs (UDP_SEGMENT) / receives split coalesced entries (UDP_GRO).
  // Gso() turns false for good when the kernel or device refuses a coalesced send.
  bool Gso() const { return gso_; }
  bool Gro() const { return gro_; }

  // Takes the datagrams waiting, up to RecvBatch::kMaxBatch system-call entries, without blocking.
  // Returns the number of datagrams in batch->Datagrams() (never fewer than the entries taken, so
  // fewer than kMaxBatch means the socket was drained); 0 with no error when none is waiting. A
  // datagram longer than 64 KiB is cut.
  size_t Receive(RecvBatch* batch, ErrorPtr* err);

  // Appends one datagram to the send queue; `from` (empty: the socket's own address) is the source
  // address to send from, for a wildcard-bound socket. Nothing is sent before Flush. After
  // Shutdown the datagram is given back at once.
  void Queue(PoolBuffer datagram, const SockAddr& to, const SockAddr& from = {});
  size_t Queued() const { return queue_.size() - head_; }
  // Sends the queue, in order, in as few system calls as the kernel allows, without blocking.
  // A datagram the kernel refuses for good (no route, firewall, bad address) is dropped and the
  // rest still go; a source address no longer on this host is replaced by the routed one.
  SendResult Flush();

  // After Shutdown every Receive and Flush fails with errClosedConn and the queue is dropped.
  void Shutdown();
  bool Closed() const { return closed_; }

 private:
  struct Out {
    PoolBuffer buf;
    SockAddr to, from;  // both in the socket's form, so equal addresses compare equal bytewise
  };
  struct SendScratch;  // the message headers of one send call, one per thread
  static SendScratch& ThreadSendScratch();
  static ErrorPtr Make(UniqueFd fd, std::unique_ptr<UdpSocket>* out);
  // Flush's steps, on the thread's send scratch `s`, taken once per Flush: how many datagrams from
  // queue_[i] on go in one message (a run to one destination from one source, all as long as the
  // first but perhaps the last, within the kernel's limits and `room` iovecs); the messages for one
  // call from head_ on, each message m the n datagrams from queue_[first] on with their iovecs from
  // iov on; that call (messages sent; 0 with errnum set when it failed); the sent datagrams given
  // back.
  size_t RunLength(size_t i, size_t room) const;
  size_t BuildMessages(SendScratch& s);
  void BuildMessage(SendScratch& s, size_t m, size_t first, size_t n, size_t iov);
  size_t SendMessages(SendScratch& s, size_t messages, int* errnum);
  void TakeSent(const SendScratch& s, size_t messages, SendResult* r);
  // Keeps the storage; moves the unsent to the front only once they are the lesser part, so a
  // long blocked queue is not shifted on every Flush.
  void CompactQueue();
  // Handles message `first..first+count` of the queue failing with errnum; false when Flush must
  // stop (the socket buffer is full).
  bool SendFailed(size_t first, size_t count, int errnum, const char* call, SendResult* r);

  UniqueFd fd_;
  SockAddr local_;
  bool closed_ = false;
  bool destAddr_ = false;
  bool gro_ = false;        // UDP_GRO is on: received entries may hold several datagrams
  bool gso_ = false;        // UDP_SEGMENT is known and not yet refused
  bool batchSend_ = true;   // sendmmsg not yet reported missing
  bool batchRecv_ = true;   // recvmmsg not yet reported missing
  std::vector<Out> queue_;  // queue_[head_] is the next to send; storage kept across flushes
  size_t head_ = 0;         // queue_[0, head_) are sent or dropped, their buffers given back
};

// Sends one datagram on a UdpSocket's descriptor now, waiting while its buffer is full: for tools
// and tests that drive a socket without a loop. True when it was sent.
bool SendDatagram(int fd, std::span<const uint8_t> datagram, const SockAddr& to);

// Test seam: make the batched system calls fail, process-wide. The forced errnum is handled
// exactly as if the kernel had returned it: ENOSYS is "the call does not exist" (an old kernel:
// fall back for good), EAGAIN is a full socket buffer, anything else a hard error. 0 turns the
// fault off; afterCalls lets that many sendmmsg calls through first. sendLimit > 0 makes one
// sendmmsg call take at most that many messages.
namespace udpfaults {
void FailSendmmsg(int errnum, int afterCalls = 0);
void FailRecvmmsg(int errnum);
void LimitSendmmsg(int sendLimit);
void DisableOffload(bool off);  // no UDP_SEGMENT and no UDP_GRO on sockets made from now on
// Batched system calls made since start-up (successful or not, faults included).
uint64_t SendmmsgCalls();
uint64_t RecvmmsgCalls();
// Received entries the kernel had coalesced (GRO) and Receive split, since start-up.
uint64_t CoalescedEntries();
}  // namespace udpfaults

}  // namespace vantrel
