// UdpRelay: one SOCKS5 UDP association of a tunnel-mode client, from the gateway's answer to the
// end of its TCP control connection.
//
// A UDP socket on 127.0.0.1 takes the client's datagrams, each with its SOCKS5 UDP header
// (gateway/front/socks5_udp.h), and only from the client's address: the one its request named
// when it named one (its port too when not 0), else its TCP connection's, the port then learnt
// from its first datagram. A datagram with FRAG other than 0 is dropped (the relay reassembles nothing), as
// is one from another address or with a header that does not parse; each is counted
// (UdpCounters). What is taken goes to the exit as a datagram of the flow: its address and data,
// as the header carried them. Datagrams of the flow from the exit (the source's address and the
// data) go to the client with a header in front.
//
// The flow's control is a stream of the association (tunnel/tunnel_request.h, "udp request"),
// already answered by the exit when the relay starts. The relay ends, once, when the TCP control
// connection ends or fails (what the client sends on it is read and dropped), when the stream is
// reset or the association ends, or on Stop; it then resets the stream (which ends the flow at
// the exit), closes both sockets and calls onEnd with why.
//
// Threading: loop thread only. Ownership: its client holds it; onEnd runs on a later turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/fd.h"
#include "base/sockaddr.h"
#include "session/conduit.h"
#include "tunnel/association.h"

namespace vantrel {

class UdpRelay final : public SessionHandler {
 public:
  // `control`: the flow's stream, whose number is the flow's; `assoc` is the stream's association
  // (the stream keeps it alive). `client`: where datagrams may come from (port 0: any port of that
  // address, the first one's kept).
  UdpRelay(EventLoop* loop, std::unique_ptr<Conduit> control, Association* assoc, uint32_t flow,
           const SockAddr& client, std::function<void(const std::string&)> onEnd);
  ~UdpRelay() override;
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Binds the socket on 127.0.0.1 (Addr() is then its address, for the client's reply); an error
  // when it cannot.
  ErrorPtr Bind();
  const SockAddr& Addr() const { return addr_; }
  // Relays from now on, ending with `tcp`, the client's control connection. After Bind.
  void Start(UniqueFd tcp);
  void Stop() { End("stopped"); }

  void OnReadable() override;
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr& err) override;

 private:
  // Watches one descriptor for the relay.
  class Watch final : public FdHandler {
   public:
    Watch(UdpRelay* r, void (UdpRelay::*on)()) : relay_(r), on_(on) {}
    void OnEvents(uint32_t) override { (relay_->*on_)(); }

   private:
    UdpRelay* relay_;
    void (UdpRelay::*on_)();
  };
  void FromClient();
  void ControlEvent();
  void FromExit(std::span<const uint8_t> addressAndData);
  void End(const std::string& why);

  EventLoop* const loop_;
  UniqueFd tcp_, udp_;
  std::unique_ptr<Conduit> control_;
  Association* const assoc_;
  const uint32_t flow_;
  SockAddr client_;  // port 0 until the first datagram names it, when the request did not
  SockAddr addr_;
  std::function<void(const std::string&)> onEnd_;
  Watch udpWatch_{this, &UdpRelay::FromClient};
  Watch tcpWatch_{this, &UdpRelay::ControlEvent};
  std::vector<uint8_t> reply_;  // keeps its storage
  bool watching_ = false, ended_ = false;
};

}  // namespace vantrel
