// Carrier: how a client's connection reaches its destination once its front end has parsed the
// request. Two carriers, one per mode: a session of its own dialed to the destination per
// connection (DirectCarrier, default mode, gateway/carrier/direct_carrier.h), or a stream of the
// gateway's association with its exit (TunnelCarrier, tunnel mode,
// gateway/carrier/tunnel_carrier.h).
//
// A client holds one carrier for its whole life and asks it for one connection at a time (a kept
// HTTP connection asks again for each request). The carrier knows nothing of the protocol the
// client speaks; it hands back a conduit to relay, or a SOCKS5 reply code and why there is none,
// which the front end turns into its own answer. It logs "Connected to: ..." when it has one.
//
// Threading: loop thread only, the client's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/resolver.h"
#include "base/sockaddr.h"
#include "kcp/aead.h"
#include "session/conduit.h"
#include "session/session.h"
#include "session/tuning.h"
#include "tunnel/association.h"
#include "tunnel/tunnel_request.h"
#include "tunnel/via_path.h"

namespace vantrel {

// The bridge's own dial gives up after 10 s and says so; this covers a bridge that is not there.
inline constexpr std::chrono::milliseconds kTunnelReplyTimeout{20000};

// How a gateway carries its clients' connections; the same for every client.
struct CarryOptions {
  Liveness liveness;                     // held to by every relayed session
  RelayTuning tuning;                    // of every relayed session
  std::shared_ptr<const PacketKey> key;  // seals every session; null: plain datagrams
  // Tunnel mode: the exit bridges, each with its key, the first preferred; empty: default mode.
  // The Gateway makes the association with them (`path`).
  std::vector<ViaExit> exits;
  ViaPolicy viaPolicy = ViaPolicy::kRtt;  // how new connections choose among the exits
  std::chrono::milliseconds hop{0};  // exits on a port range: the hop interval (ViaSettings::hop)
  std::chrono::milliseconds replyTimeout = kTunnelReplyTimeout;  // tunnel mode: for its reply
  // Tunnel mode: the association every client's stream goes on (the Gateway makes it); null in
  // default mode. What a client goes by.
  ViaPath* path = nullptr;
  // Tunnel mode: a SOCKS5 client is answered at once and its first bytes go with the request;
  // a refusal then resets its connection.
  bool fastOpen = false;
};

// What an open brings: a conduit to relay, or why there is none.
struct Carried {
  std::unique_ptr<Conduit> conduit;  // null: failed
  // What the destination sent at once, right behind the exit's reply (a server that speaks
  // first).
  std::vector<uint8_t> behind;
  // Failed: the SOCKS5 reply code for the client, why (the log line's end and an HTTP answer's
  // body), and whether a SOCKS5 client is told the code (else only closed, as default mode
  // always did).
  uint8_t code = kReplySucceeded;
  std::string why;
  bool answer = true;
  // Tunnel mode: the exit the stream goes to; for a UDP flow, its number and association (the
  // flow's stream, the conduit, keeps it).
  SockAddr exit;
  uint32_t flow = 0;
  Association* assoc = nullptr;
};

class Carrier {
 public:
  using Done = std::function<void(Carried)>;
  virtual ~Carrier() = default;

  // Opens a connection to `target` ("host:port") and calls done once with it, on the loop,
  // possibly from inside this call (a numeric address, a failure known at once). `early`: what
  // the client sent behind its request. With `fastOpen` (the client takes a success reply before
  // the exit's) a carrier that can send them with the request takes them out of `early` and
  // answers at once; a refusal that comes later resets the conduit and is logged by the carrier.
  virtual void Open(const std::string& target, std::vector<uint8_t>* early, bool fastOpen,
                    Done done) = 0;
  // Opens a UDP flow to the exit (a UDP ASSOCIATE), as Open does.
  virtual void OpenFlow(Done done) = 0;
  // Drops the open under way, if any: its done is not called.
  virtual void Cancel() = 0;
  // Whether the conduits carry an end of their own each way (streams do, sessions do not), so
  // that a connection may carry one exchange after another; and whether IPv6 targets and UDP
  // flows can be carried.
  virtual bool CarriesEnd() const = 0;
  virtual bool CarriesIPv6() const = 0;
  virtual bool CarriesUdp() const = 0;
};

// The carrier `carry` asks for: a tunnel stream when it has a path, else a direct session.
std::unique_ptr<Carrier> MakeCarrier(EventLoop* loop, Resolver* resolver,
                                     const CarryOptions& carry);

}  // namespace vantrel
