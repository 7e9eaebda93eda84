// Client: one accepted SOCKS5 client on one event loop, from its greeting to the end of its relay.
//
// Negotiation reads whatever the client has sent and feeds the parser (gateway/negotiation.h); a
// client that has not finished within kNegotiationTimeout is closed with the usual error line.
// On CONNECT the target is resolved (off the loop when it is a name), a session is dialed on the
// same loop, "Connected to: <target> (UDP)" is logged, the success reply goes out and the relay
// (relay/relay.h) takes over both the socket and the session, tuned as given and held to the
// given liveness rules; bytes the client sent behind its request are the relay's first.
//
// Tunnel mode (CarryOptions::via): each client is a stream of the gateway's one association with
// the bridge named there (tunnel/via_path.h), whatever the client asked for; the stream carries
// the destination first (tunnel/tunnel_request.h), and the client's reply waits for the bridge's:
// success starts the relay ("Connected to: <target> via <bridge>"), anything else is passed on to
// the client as its SOCKS5 reply code, with one log line, and ends the client. A bridge that does
// not answer within the reply timeout (kTunnelReplyTimeout) is a general failure; the line says
// what to check when the bridge was never heard from at all. With fast open a SOCKS5 client is
// answered at once, what it sent behind its request goes with the request, and a refusal that
// comes later resets its connection (the same log line): the relay copies a FastOpenStream
// (tunnel/fast_open.h), which takes the reply off the stream.
//
// UDP ASSOCIATE (tunnel mode only; default mode refuses it with "Invalid ver/cmd" as always): a
// flow's stream goes to the exit (tunnel/tunnel_request.h, "udp request"); once the exit has
// answered, the client is answered with a UDP relay socket on 127.0.0.1 (gateway/udp_relay.h)
// that lives as long as the client's TCP connection: "UDP associate on ADDR for CLIENT via
// BRIDGE", and "UDP associate on ADDR ended: WHY" at its end.
//
// HTTP proxy clients share the port (gateway/client_http.cpp): a first byte that could start a
// request method makes the connection HTTP, anything else (0x05 above all) SOCKS5 as before. The
// request head is read within the same deadline; CONNECT and a request in absolute form go the
// same way as a SOCKS5 CONNECT (dial, tunnel mode, log lines), the first answered with
// "200 Connection established", the second forwarded (gateway/http_request.h). In default mode a
// forwarded request is the one request of its connection. In tunnel mode a client's connection
// is kept when it wants (HttpProxyRequest::keepAlive): the client holds the exchange
// (HttpExchange), whose filters bound its relay to one request and its response; once both are
// through, the relay hands the connection back and ends its stream by itself, and the client
// reads the next request head (what the client sent ahead of time first) within the same
// deadline, each request on a stream of its own. A kept connection that closes or stays silent
// before its next request ends quietly, with "TCP connection closed". A failure is answered with
// its HTTP status, and the connection is closed once the client has stopped sending or
// kHttpCloseLinger has passed.
//
// Threading: loop thread only. Ownership: the client set of its loop (ClientSet) holds it; it
// removes itself when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/event_loop.h"
#include "base/fd.h"
#include "base/resolver.h"
#include "gateway/http_request.h"
#include "gateway/negotiation.h"
#include "kcp/aead.h"
#include "relay/relay.h"
#include "session/tuning.h"
#include "tunnel/association.h"
#include "tunnel/via_path.h"

namespace vantrel {

inline constexpr std::chrono::milliseconds kNegotiationTimeout{30000};
// The bridge's own dial gives up after 10 s and says so; this covers a bridge that is not there.
inline constexpr std::chrono::milliseconds kTunnelReplyTimeout{20000};
// How long an HTTP client that has been answered may go on sending before it is closed.
inline constexpr std::chrono::milliseconds kHttpCloseLinger{2000};

// How a gateway carries its clients' connections; the same for every client.
class UdpRelay;

struct CarryOptions {
  Liveness liveness;                     // held to by every relayed session
  RelayTuning tuning;                    // of every relayed session
  std::shared_ptr<const PacketKey> key;  // seals every session; null: plain datagrams
  SockAddr via;                          // tunnel mode's (first) exit bridge; empty: none
  // Tunnel mode with several exits: each with its key, `via` first (empty: `via` alone, sealed
  // with `key`), and how new connections choose among them.
  std::vector<ViaExit> exits;
  ViaPolicy viaPolicy = ViaPolicy::kRtt;
  std::chrono::milliseconds hop{0};  // exits on a port range: the hop interval (ViaSettings::hop)
  std::chrono::milliseconds replyTimeout = kTunnelReplyTimeout;  // tunnel mode: for its reply
  // Tunnel mode: the association every client's stream goes on (the Gateway makes it).
  ViaPath* path = nullptr;
  // Tunnel mode: a SOCKS5 client is answered at once and its first bytes go with the request;
  // a refusal then resets its connection.
  bool fastOpen = false;
};

class Client final : public FdHandler, public std::enable_shared_from_this<Client> {
 public:
  // fd: the accepted, non-blocking client socket. onEnd runs (on the loop, later) when the client
  // is done, for the owner to drop it.
  Client(EventLoop* loop, UniqueFd fd, Resolver* resolver, std::function<void(Client*)> onEnd,
         std::chrono::milliseconds timeout = kNegotiationTimeout, CarryOptions carry = {});
  ~Client() override;
  void Start();
  // Ends the client now (closes the relay or the socket). No log line of its own beyond the
  // relay's.
  void Stop();

  void OnEvents(uint32_t events) override;

 private:
  void ReadSome();
  void Handle(const Socks5Negotiation::Step& step);
  bool SendNow(std::span<const uint8_t> bytes);  // false: failed, already logged and ended
  void Connect(const std::string& target);
  void Dialed(const std::string& target, ErrorPtr err, const SockAddr& addr);
  ErrorPtr DialSession(const SockAddr& addr, std::unique_ptr<Session>* out);
  void DialVia(const std::string& target);
  void TunnelReplied(uint8_t code, std::string why);
  // Tunnel mode's UDP ASSOCIATE: a flow's stream to the exit, then the relay once it answered.
  // `from` is where the client said it would send from.
  void UdpAssociate(const std::string& from);
  void StartUdp(std::unique_ptr<Conduit> control);
  // A SOCKS5 failure reply with `code`, for a client about to be closed.
  void SendReply(uint8_t code);
  // Sends `toClient` (the success reply and anything behind it), then relays.
  void StartRelay(std::unique_ptr<Conduit> conduit, std::vector<uint8_t> toClient);
  // Fast open: relays at once; the stream checks the bridge's reply as it comes.
  void RelayAhead(std::unique_ptr<Conduit> conduit);
  void Fail(const std::string& line);
  void Finish();
  void OnDeadline();
  // What a client gets once its connection is open: the protocol's success reply, then `behind`
  // (what the destination sent at once); a forwarded request's response head rewritten.
  std::vector<uint8_t> SuccessReply(std::span<const uint8_t> behind);

  // HTTP clients (gateway/client_http.cpp).
  void ReadHttp();
  // A kept connection's exchange is over: its relay gives the connection back with what the
  // client sent past the exchange, and goes on ending its stream.
  void NextHttpRequest(UniqueFd fd, std::vector<uint8_t> held);
  // A relay has ended: the current one ends the client; one of a past exchange is dropped.
  void RelayEnded(Relay* r);
  void HttpEnded(const ErrorPtr& cause);
  void HttpRequest();
  // Logs `line`, answers with `status` and `why` as the body, and closes.
  void HttpRefuse(int status, const std::string& line, const std::string& why);
  // Sends a final answer, then reads and drops what the client still sends until it closes.
  void HttpAnswer(const std::string& response);
  void DrainAndClose();

  EventLoop* const loop_;
  UniqueFd fd_;
  Resolver* const resolver_;
  std::function<void(Client*)> onEnd_;
  const std::chrono::milliseconds timeout_;
  const CarryOptions carry_;
  Timer timer_;
  // Tunnel mode, between the request and the bridge's reply.
  class TunnelWait;
  std::unique_ptr<TunnelWait> tunnel_;
  std::string target_;  // as the client asked, for the log
  SockAddr exit_;       // tunnel mode: the exit bridge its stream goes to, for the log
  Socks5Negotiation neg_;
  std::vector<uint8_t> in_;      // read and not yet consumed by the parser
  std::vector<uint8_t> unsent_;  // negotiation bytes the socket did not take at once
  std::unique_ptr<Relay> relay_;
  // UDP ASSOCIATE: the flow (its stream's number, 0 for none) and its relay.
  uint32_t udpFlow_ = 0;
  Association* udpAssoc_ = nullptr;  // the flow stream's, which keeps it
  std::string udpFrom_;
  std::unique_ptr<UdpRelay> udpRelay_;
  bool watching_ = false;
  bool done_ = false;

  enum class Protocol { kUndecided, kSocks5, kHttp };
  Protocol protocol_ = Protocol::kUndecided;
  HttpRequestHead http_;
  bool headOnly_ = false;  // a HEAD request: answers carry no body
  // A request forwarded to its origin on a connection that closes after it (else a tunnel): its
  // response heads are rewritten.
  std::shared_ptr<HttpResponseHeads> responseHeads_;
  // A request forwarded on a connection that is kept (tunnel mode): what its relay passes.
  std::shared_ptr<HttpExchange> exchange_;
  // Relays of past exchanges, ending their streams; the client ends when they all have.
  std::vector<std::unique_ptr<Relay>> ending_;
  bool kept_ = false;     // the connection has been kept after an exchange
  bool between_ = false;  // kept, and nothing of the next request has come yet
  bool closing_ = false;  // answered: waiting for the client to close
};

// The clients of one loop. Loop thread only.
class ClientSet {
 public:
  void Add(std::shared_ptr<Client> c) {
    Client* raw = c.get();
    clients_.emplace(raw, std::move(c));
  }
  void Remove(Client* c) { clients_.erase(c); }
  void StopAll();
  size_t size() const { return clients_.size(); }

 private:
  std::unordered_map<Client*, std::shared_ptr<Client>> clients_;
};

}  // namespace vantrel
