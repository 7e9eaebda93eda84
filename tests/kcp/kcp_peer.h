// KcpPeer: the far end of a session in component tests, made of our own engine and a plain UDP
// socket on 127.0.0.1, run by one thread of its own.
//
// It keeps one control block per conversation number it sees (a session's conv is random), so one
// peer can serve many sessions. It can lose (both directions) and reorder (its own output)
// datagrams from a seeded source, frame its output with FEC, seal with a cipher, and echo what it
// receives. Everything is thread-safe.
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

#include "kcp/entropy.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "session/udp_session.h"
#include "base/udp_socket.h"
#include "relay/tuning.h"

namespace vantrel {

class KcpPeer {
 public:
  struct Options {
    uint64_t seed = 1;
    double drop = 0;     // each datagram, in either direction, is lost with this probability
    double reorder = 0;  // an outgoing datagram is held back behind the next one
    int fecData = 0, fecParity = 0;     // FEC framing of the peer's output (both > 0)
    std::shared_ptr<BlockCrypt> block;  // sealing both ways
    int wnd = 1024;
    bool echo = false;  // send back every byte received
  };

  explicit KcpPeer(Options o);
  KcpPeer() : KcpPeer(Options{}) {}
  ~KcpPeer();
  KcpPeer(const KcpPeer&) = delete;
  KcpPeer& operator=(const KcpPeer&) = delete;

  // "127.0.0.1:port", for Dial.
  std::string Address() const;
  SockAddr SockAddress() const { return conn_->LocalAddr(); }

  // Starts the conversation with s before s has sent anything (otherwise the peer learns a
  // session's address and conv from its first datagram).
  void Connect(const UDPSession& s);

  // Queues bytes to the conversation `conv` (0: the only/first one) and flushes.
  void Write(std::span<const uint8_t> data, uint32_t conv = 0);
  // Sends a data segment of length 0 in sequence, as some peers do for an empty message.
  void WriteEmptySegment(uint32_t conv = 0);
  // Waits until at least n bytes arrived on conversation conv; false on timeout.
  bool WaitReceived(size_t n, std::chrono::milliseconds timeout, uint32_t conv = 0);
  // Takes the bytes received so far.
  std::vector<uint8_t> TakeReceived(uint32_t conv = 0);
  // While deaf, every incoming datagram is dropped (nothing is acknowledged).
  void SetDeaf(bool deaf);
  // Sends bytes as they are, to the conversation's session.
  void SendRaw(std::span<const uint8_t> datagram, uint32_t conv = 0);
  // Datagrams received from sessions (before any deliberate loss) and sent to them.
  uint64_t DatagramsIn() const;
  uint64_t DatagramsOut() const;

 private:
  struct Conv {
    std::unique_ptr<KCP> kcp;
    SockAddr remote;
    std::vector<uint8_t> received;
  };

  void run();
  Conv& convLocked(uint32_t conv);
  Conv& addConvLocked(uint32_t conv, const SockAddr& remote);
  void inputLocked(std::span<uint8_t> datagram, const SockAddr& from);
  void outputLocked(Conv& c, std::span<uint8_t> datagram);
  void sendLocked(const SockAddr& to, std::span<const uint8_t> datagram);
  bool chanceLocked(double p);

  Options opt_;
  std::unique_ptr<UdpSocket> conn_;
  int reserved_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Conv> convs_;
  uint32_t firstConv_ = 0;
  std::mt19937_64 rng_;
  bool deaf_ = false;
  std::unique_ptr<fecEncoder> fec_;
  nonceAES128 nonce_;
  std::vector<uint8_t> held_;  // a datagram held back for reordering
  SockAddr heldTo_;
  uint64_t in_ = 0, out_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vantrel
