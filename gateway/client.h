// Client: one accepted client on one event loop, from its first byte to the end of its relay. It
// joins a front end (what the client speaks: gateway/front/) to a carrier (how its connection
// goes: gateway/carrier/), and hands both sockets to a relay (relay/relay.h).
//
// States, each the one place that says what is watched and armed (Enter):
//   kNew -> kRequest       Start: the socket is watched and the deadline armed.
//   kRequest -> kOpening   a CONNECT, a forwarded request or a UDP ASSOCIATE: the carrier opens
//                          (a lookup and a dial, or the exit's reply); nothing is read meanwhile.
//   kRequest -> kAnswering an HTTP request the gateway answers itself, or refuses.
//   kOpening -> kRelaying  the relay takes the socket and the conduit.
//   kOpening -> kUdp       the UDP relay takes the socket and the flow's stream.
//   kOpening -> kAnswering an HTTP client told that its connection failed.
//   kRelaying -> kRequest | kIdle
//                          a kept HTTP connection handed back after an exchange: its next
//                          request, or nothing of it yet.
//   kIdle -> kRequest      the first bytes of the next request (the deadline runs on).
//   any -> kDone           the end; the owner hears of it once the relays of past exchanges have
//                          ended too.
//
// Negotiation reads whatever the client has sent and feeds the parser (front/negotiation.h); a
// client that has not finished within kNegotiationTimeout is closed with the usual error line.
// On CONNECT the carrier opens the connection to the target ("Connected to: ..." is its line),
// the success reply goes out and the relay takes over both the socket and the conduit; bytes the
// client sent behind its request are the relay's first. A failure the carrier reports is passed
// on to a SOCKS5 client as its reply code (unless the carrier says not to) with one log line, and
// ends the client.
//
// Tunnel mode (CarryOptions::path): every client's connection is a stream of the gateway's one
// association with its exits (carrier/tunnel_carrier.h). With fast open a SOCKS5 client is
// answered at once, what it sent behind its request goes with the request, and a refusal that
// comes later resets its connection.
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
// same way as a SOCKS5 CONNECT, the first answered with "200 Connection established", the second
// forwarded (front/http_request.h). With a carrier whose conduits carry no end (default mode) a
// forwarded request is the one request of its connection. With one that carries ends (tunnel
// mode) a client's connection is kept when it wants (HttpProxyRequest::keepAlive): the client
// holds the exchange (HttpExchange), whose filters bound its relay to one request and its
// response; once both are through, the relay hands the connection back and ends its stream by
// itself, and the client reads the next request head (what the client sent ahead of time first)
// within the same deadline, each request on a stream of its own. A kept connection that closes
// or stays silent before its next request ends quietly, with "TCP connection closed". A failure
// is answered with its HTTP status, and the connection is closed once the client has stopped
// sending or kHttpCloseLinger has passed.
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
#include "base/lifeline.h"
#include "base/resolver.h"
#include "gateway/carrier/carrier.h"
#include "gateway/front/http_request.h"
#include "gateway/front/negotiation.h"
#include "relay/relay.h"

namespace vantrel {

inline constexpr std::chrono::milliseconds kNegotiationTimeout{30000};
// How long an HTTP client that has been answered may go on sending before it is closed.
inline constexpr std::chrono::milliseconds kHttpCloseLinger{2000};

class UdpRelay;

class Client final : public FdHandler {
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
  enum class State { kNew, kRequest, kIdle, kOpening, kRelaying, kUdp, kAnswering, kDone };
  // The one place the state changes (the table above): what is watched and armed follows it.
  void Enter(State next);
  // The client's socket is watched in these states (once Enter has made it so).
  bool Watching() const {
    return state_ == State::kRequest || state_ == State::kIdle || state_ == State::kAnswering;
  }

  void ReadSome();
  void Handle(const Socks5Negotiation::Step& step);
  bool SendNow(std::span<const uint8_t> bytes);  // false: failed, already logged and ended
  void Connect(const std::string& target);
  // The carrier's answer to Connect.
  void Opened(Carried c);
  // Tunnel mode's UDP ASSOCIATE: a flow's stream to the exit, then the UDP relay once it has
  // answered. `from` is where the client said it would send from.
  void UdpAssociate(const std::string& from);
  void StartUdp(Carried c);
  // A SOCKS5 failure reply with `code`, for a client about to be closed.
  void SendReply(uint8_t code);
  // Sends `toClient` (the success reply and anything behind it), then relays.
  void StartRelay(std::unique_ptr<Conduit> conduit, std::vector<uint8_t> toClient);
  void Fail(const std::string& line);
  void Finish() { Enter(State::kDone); }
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
  std::function<void(Client*)> onEnd_;
  const std::chrono::milliseconds timeout_;
  const CarryOptions carry_;
  const std::unique_ptr<Carrier> carrier_;
  Timer timer_;
  State state_ = State::kNew;
  Socks5Negotiation neg_;
  std::vector<uint8_t> in_;      // read and not yet consumed by the parser
  std::vector<uint8_t> unsent_;  // negotiation bytes the socket did not take at once
  std::unique_ptr<Relay> relay_;
  // UDP ASSOCIATE: where the client said it would send from, and the relay.
  std::string udpFrom_;
  std::unique_ptr<UdpRelay> udpRelay_;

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
  bool kept_ = false;  // the connection has been kept after an exchange
  Lifeline lifeline_;  // watched by the relays' callbacks, which may come after the client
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
