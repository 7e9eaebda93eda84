// Client: one accepted SOCKS5 client on one event loop, from its greeting to the end of its relay.
//
// Negotiation reads whatever the client has sent and feeds the parser (socks5/negotiation.h); a
// client that has not finished within kNegotiationTimeout is closed with the usual error line.
// On CONNECT the target is resolved (off the loop when it is a name), a session is dialed on the
// same loop, "Connected to: <target> (UDP)" is logged, the success reply goes out and the relay
// (relay/relay.h) takes over both the socket and the session, tuned as given and held to the
// given liveness rules; bytes the client sent behind its request are the relay's first.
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
#include "relay/relay.h"
#include "relay/tuning.h"
#include "socks5/negotiation.h"

namespace vantrel {

inline constexpr std::chrono::milliseconds kNegotiationTimeout{30000};

class Client final : public FdHandler, public std::enable_shared_from_this<Client> {
 public:
  // fd: the accepted, non-blocking client socket. onEnd runs (on the loop, later) when the client
  // is done, for the owner to drop it.
  Client(EventLoop* loop, UniqueFd fd, Resolver* resolver, std::function<void(Client*)> onEnd,
         std::chrono::milliseconds timeout = kNegotiationTimeout, Liveness liveness = {},
         RelayTuning tuning = {});
  ~Client() override;
  void Start();
  // Ends the client now (closes the relay or the socket). No log line of its own beyond the
  // relay's.
  void Stop();

  void OnEvents(uint32_t events) override;

 private:
  void readSome();
  void handle(const Socks5Negotiation::Step& step);
  bool sendNow(std::span<const uint8_t> bytes);  // false: failed, already logged and ended
  void connect(const std::string& target);
  void dialed(const std::string& target, ErrorPtr err, const SockAddr& addr);
  void fail(const std::string& line);
  void finish();

  EventLoop* const loop_;
  UniqueFd fd_;
  Resolver* const resolver_;
  std::function<void(Client*)> onEnd_;
  const std::chrono::milliseconds timeout_;
  const Liveness liveness_;
  const RelayTuning tuning_;
  Timer timer_;
  Socks5Negotiation neg_;
  std::vector<uint8_t> in_;      // read and not yet consumed by the parser
  std::vector<uint8_t> unsent_;  // negotiation bytes the socket did not take at once
  std::unique_ptr<Relay> relay_;
  bool watching_ = false;
  bool done_ = false;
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
