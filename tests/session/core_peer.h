// CorePeer: the far end of a session in component tests: one connection core (our engine, FEC
// and seal) per conversation, on a plain UDP socket on 127.0.0.1 driven by one thread of its own.
//
// The socket is used with plain sendto/recvfrom, not UdpSocket, so faults injected into the
// batched calls (udpfaults) reach only the session under test. The peer has its own buffer pool
// and counters, so the session's counters and the shared pool show the session alone.
//
// It keeps one core per conversation number it sees, so one peer serves many sessions. It can
// lose (both directions) and reorder (its own output) datagrams from a seeded source, send FEC,
// seal with a cipher, and echo what it receives. Every method is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/buffer_pool.h"
#include "base/fd.h"
#include "base/sockaddr.h"
#include "kcp/conn_core.h"
#include "kcp/snmp.h"

namespace vantrel {
class UDPSession;
}

namespace vantrel::testing {

class CorePeer {
 public:
  struct Options {
    uint64_t seed = 1;
    double drop = 0;     // each datagram, in either direction, is lost with this probability
    double reorder = 0;  // an outgoing datagram is held back behind the next one
    int fecData = 0, fecParity = 0;     // FEC on the peer's output (both > 0)
    std::shared_ptr<BlockCrypt> block;  // sealing both ways
    int wnd = 1024;
    bool echo = false;  // send back every byte received
  };

  explicit CorePeer(Options o);
  CorePeer() : CorePeer(Options{}) {}
  ~CorePeer();
  CorePeer(const CorePeer&) = delete;
  CorePeer& operator=(const CorePeer&) = delete;

  // "127.0.0.1:port", for Dial.
  std::string Address() const { return addr_.ToString(); }

  // Starts the conversation with s before s has sent anything (otherwise the peer learns a
  // session's address and conv from its first datagram).
  void Connect(const UDPSession& s);

  // Queues bytes to conversation `conv` (0: the first one), sent as its window allows.
  void Write(std::span<const uint8_t> data, uint32_t conv = 0);
  // Sends a data segment of length 0 in sequence, as some peers do for an empty message. Only
  // for a peer without FEC and cipher.
  void WriteEmptySegment(uint32_t conv = 0);
  // Waits until at least n bytes arrived on conversation conv; false on timeout.
  bool WaitReceived(size_t n, std::chrono::milliseconds timeout, uint32_t conv = 0);
  // Takes the bytes received so far.
  std::vector<uint8_t> TakeReceived(uint32_t conv = 0);
  // While deaf, every incoming datagram is dropped (nothing is acknowledged).
  void SetDeaf(bool deaf);
  // Sends bytes as they are, to the conversation's session.
  void SendRaw(std::span<const uint8_t> datagram, uint32_t conv = 0);
  // Nothing to send and nothing in flight on any conversation.
  bool Idle() const;
  // Datagrams received from sessions (before any deliberate loss).
  uint64_t DatagramsIn() const;

 private:
  struct Conv final : PacketWriter {
    CorePeer* peer = nullptr;
    SockAddr remote;
    std::unique_ptr<ConnCore> core;
    std::vector<uint8_t> outbox;  // written, not yet taken by the core (its window was full)
    std::vector<uint8_t> received;
    PoolBuffer GetBuffer() override { return peer->pool_.Get(); }
    void Write(PoolBuffer d) override { peer->OutputLocked(remote, d.Span()); }
  };

  void Run();
  Conv& ConvLocked(uint32_t conv);
  Conv& AddConvLocked(uint32_t conv, const SockAddr& remote);
  void InputLocked(std::span<uint8_t> datagram, const SockAddr& from);
  void PushLocked(Conv& c, uint32_t now);
  void OutputLocked(const SockAddr& to, std::span<const uint8_t> datagram);
  void SendLocked(const SockAddr& to, std::span<const uint8_t> datagram);
  bool ChanceLocked(double p);

  const Options opt_;
  BufferPool pool_;  // outlives the cores, which hold its buffers
  std::unique_ptr<Snmp> snmp_ = newSnmp();
  UniqueFd fd_;
  SockAddr addr_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::unique_ptr<Conv>> convs_;
  uint32_t firstConv_ = 0;
  std::mt19937_64 rng_;
  bool deaf_ = false;
  std::vector<uint8_t> held_;  // a datagram held back for reordering
  SockAddr heldTo_;
  uint64_t in_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vantrel::testing
