// SessionListener: the server side of the transport on one event loop. One UDP socket, or one per
// port of a range ("host:4000-4099") feeding the same sessions; each datagram is routed by its
// source address to that source's session, whatever port it came to; new conversations become new
// sessions, handed to the acceptor or kept in a bounded accept queue.
//
// Ports. A session replies from the port its peer's latest datagram arrived at: a peer that hops
// among the ports of a range (tunnel/port_hop.h) is answered where it last sent, and a path that
// stopped carrying one port carries the replies on the next. With a key, only an authentic datagram
// that is the newest from its peer moves the replies to its port.
//
// Admission. A datagram from a source with no session creates one only when it opens a
// conversation: its first KCP segment (behind the FEC header, for an FEC data shard) is a data
// segment with sn 0 whose length fits the datagram; the session takes that segment's conv.
// Anything else from such a source is dropped and counted (a stray acknowledgement, a late
// retransmission, garbage): only a peer that starts at the beginning gets a session, so a
// conversation the listener has forgotten is not half-resumed with a fresh dial behind it. Beyond
// kAcceptBacklog sessions waiting in the queue, new sources are dropped; beyond the session cap
// (SetSessionCap) new conversations are refused and counted, and the owner hears of it; so are
// the new sessions of a source address beyond its rate (SetSourceRate): without a key an opening
// datagram is easily forged, and each one would otherwise hold a session and its dial until the
// idle timeout.
//
// Closed conversations (source address and conv) are remembered for kRememberClosed, at most
// kRememberMax of them (the oldest forgotten first), and their datagrams dropped: a peer goes on
// retransmitting its first segment until its engine gives up (dead_link transmissions: about 21 s
// with the relays' tuning at the initial 200 ms RTO, 38 s without no-delay, longer on a path with
// a slower RTO), and each one would otherwise open the conversation again. Three minutes covers a
// relay's peer up to an RTO of about 1.7 s; 65536 entries cost a few MiB at most.
//
// When bound to a wildcard address, each session replies from the address its peer sent to, so a
// peer that checks the source of what it receives accepts the replies on a host with several
// addresses.
//
// A datagram from a known source that opens a new conversation (another conv, a data segment with
// sn 0) replaces the old session: the peer reused the port of a connection it has finished with,
// and the old session could never hear from it again. The old session's handler hears
// OnSessionError; its owner closes it. A replacement is not a new session for the cap.
//
// With a key (SetKey) every datagram is authenticated before anything in it is read: one from a
// source with a session goes to that session, which opens it (and drops what is not authentic),
// unless it carries another session's start (another dialer salt); then, and from a source with
// no session, it must open under the key as a session start, carry a time within two minutes of
// our clock, and start a conversation, before the rules above apply. A start is taken once
// (SessionStarts), whatever its source, so a recorded start cannot open a second session. Nothing
// unauthenticated creates, replaces or feeds a session. An authentic start from another time
// (beyond the two minutes) gets a clock answer (kcp/aead.h), so that its dialer can say why it
// gets no session: never more than one a second per source address and port, nor more than
// kStaleAnswersPerSecond a second from one listener, and none to a datagram shorter than the
// answer.
//
// Threading: loop thread only, like the sessions. Lifetime: sessions share the socket with the
// listener and may outlive it; Close stops reading, tells every routed session (OnSessionError),
// closes the sessions still waiting in the queue and shuts the socket down.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/event_loop.h"
#include "base/sockaddr.h"
#include "kcp/aead.h"
#include "session/session.h"
#include "session/source_limits.h"

namespace vantrel {

// A cap on the sessions routed by one listener, or by a group of them together (the members of a
// reuse-port group, one per loop, share one). Queued sessions count. Thread-safe.
struct SessionCap {
  explicit SessionCap(size_t max) : max(max) {}
  const size_t max;
  std::atomic<size_t> open{0};
};

class SessionListener final : public FdHandler {
 public:
  static constexpr size_t kAcceptBacklog = 128;
  static constexpr std::chrono::seconds kRememberClosed{180};
  static constexpr size_t kRememberMax = 65536;
  static constexpr double kStaleAnswersPerSecond = 64;
  using Acceptor = std::function<void(std::unique_ptr<Session>)>;

  // Datagrams dropped by admission, since the listener started.
  struct Dropped {
    uint64_t notOpening = 0;  // from a source with no session, not opening one (garbage too)
    uint64_t closedConv = 0;  // opening a conversation closed a short while ago
    uint64_t refused = 0;     // opening a conversation beyond the session cap
    uint64_t backlog = 0;     // opening a conversation while the accept queue is full
    uint64_t unauthentic = 0;  // with a key: not a session start sealed under it (or truncated)
    uint64_t replayed = 0;     // with a key: a session start taken before
    uint64_t stale = 0;  // with a key: an authentic start whose time is too far from our clock
    uint64_t sourceRate = 0;  // a new session beyond its source address's rate (SetSourceRate)

    // Each reason's name ("NotOpening", ...) and count, in the order above.
    std::array<std::pair<const char*, uint64_t>, 8> Fields() const;
  };
  // What every listener of the process has dropped since it started, summed: the stats views
  // show it (a bridge runs one listener per loop).
  static Dropped ProcessDropped();

  // Binds laddr ("host:port" or "host:first-last", a range of at most kMaxPortRange ports; an
  // empty host is the dual-stack wildcard [::], 0.0.0.0 the IPv4 one) and starts reading on
  // `loop`. A port of the range that cannot be bound fails the whole listener, naming the port.
  // Loop thread only.
  // reusePort: the socket joins a group of listeners on one address (SO_REUSEPORT), one per loop;
  // the kernel sends each peer always to the same member.
  static ErrorPtr Listen(EventLoop* loop, std::string_view laddr,
                         std::unique_ptr<SessionListener>* out, bool reusePort = false);
  // Another member of a listener's group on `loop`: bound to `first`'s very addresses.
  static ErrorPtr Join(EventLoop* loop, const SessionListener& first,
                       std::unique_ptr<SessionListener>* out);
  ~SessionListener() override;  // Close()

  // Every new session goes to `acceptor` (ownership passes) instead of the queue; sessions already
  // queued are handed over now.
  void SetAcceptor(Acceptor acceptor);
  // The next queued session, or null.
  std::unique_ptr<Session> Accept();
  // Sessions waiting in the queue.
  size_t Pending() const { return pending_.size(); }
  // Called (on the loop) whenever a session is queued, and once when the listener closes; for
  // blocking adapters.
  void SetOnPending(std::function<void()> f) { onPending_ = std::move(f); }
  // Called (on the loop) when reading the socket failed and the listener closed itself.
  void SetOnFailure(std::function<void(const ErrorPtr&)> f) { onFailure_ = std::move(f); }

  // Refuses new conversations while `cap` is full (null, the default: no cap). Each one refused is
  // counted and reported to onRefused (its source, the sessions open), on the loop.
  void SetSessionCap(std::shared_ptr<SessionCap> cap,
                     std::function<void(const SockAddr&, size_t)> onRefused = nullptr);
  // Refuses a new session (a new source, or a new conversation that would replace a source's)
  // when `budget` has no token left for its source address; each one refused is counted and
  // reported to onLimited with its source, on the loop. The members of a reuse-port group share
  // one budget: one address's ports may reach several of them. Null (the default): no limit.
  void SetSourceRate(std::shared_ptr<SourceBudget> budget,
                     std::function<void(const SockAddr&)> onLimited = nullptr);
  // From now on every datagram must be sealed under `key`, and every new session is (see above).
  // `starts` is shared by the members of a reuse-port group; null: one of its own. Before the
  // first datagram only.
  void SetKey(const PacketKey& key, std::shared_ptr<SessionStarts> starts = nullptr);
  // With a key: called (on the loop) with the source of every datagram that is not a session
  // start sealed under the key (counted as unauthentic), and of every authentic start whose time
  // is too far from our clock (counted as stale). Either way the peer has another key, or none,
  // or another time; the owner decides how often to say so.
  void SetOnAuthFailure(std::function<void(const SockAddr&)> f) { onAuthFailure_ = std::move(f); }
  // From now on every new session is an association's (CoreOptions::streams): it takes the
  // streams its peer opens, at most maxStreams at once (0: no cap). Before the first datagram.
  // With associations, a datagram from an unknown address that its session would open as the
  // newest from its peer moves that session there (the gateway roamed, or its NAT rebound), and
  // onMoved hears of it (the old address, the new one, and whether this listener spans a port
  // range, where gateways move on purpose every few seconds), on the loop. Only the members of a
  // group that the new address reaches can find it: a bridge that expects roaming gateways runs
  // one loop, or gets lucky.
  using OnMoved = std::function<void(const SockAddr&, const SockAddr&, bool onRange)>;
  void SetOnMoved(OnMoved f) { onMoved_ = std::move(f); }
  void SetAssociations(size_t maxStreams) {
    associations_ = true;
    maxStreams_ = maxStreams;
  }
  // How long, and how many, closed conversations are remembered (tests shorten both).
  void SetRememberClosed(std::chrono::milliseconds keep, size_t max);
  const Dropped& GetDropped() const;

  ErrorPtr Close();  // a second Close returns errClosedConn
  bool Closed() const;
  SockAddr Addr() const;  // of the first port
  std::vector<SockAddr> Addrs() const;  // of every port, in order
  // SO_RCVBUF / SO_SNDBUF of every socket the sessions share.
  ErrorPtr SetReadBuffer(int bytes);
  ErrorPtr SetWriteBuffer(int bytes);

  // Sessions routed now (for tests).
  size_t Routed() const;

  // Reads the first port (each port is read on its own events).
  void OnEvents(uint32_t events) override;
  // Routes one datagram as if just read from a socket: `from` its source, `to` the local address
  // it was sent to (empty: the socket's own), `port` the index of the port it came to. Each port's
  // reader calls it for each datagram; public so that tests and the fuzzer can drive admission
  // without the network.
  void Dispatch(std::span<uint8_t> data, const SockAddr& from, const SockAddr& to,
                size_t port = 0);

  struct Shared;  // the sockets and route table, shared with the sessions' paths
  struct Port;    // one bound port

 private:
  SessionListener(EventLoop* loop, std::shared_ptr<Shared> shared);
  static ErrorPtr Start(EventLoop* loop, std::vector<std::unique_ptr<UdpSocket>> socks,
                        std::unique_ptr<SessionListener>* out);
  void OnPortEvents(Port& port, uint32_t events);
  // The steps of Dispatch. A datagram from a source with a session goes to it as it is (routes)
  // unless it starts another conversation; otherwise it must open one: authentic and opening
  // (authenticate), within every limit (admit), it becomes a session (open).
  struct Opening;
  bool Routes(std::span<const uint8_t> data, Session& s) const;
  // A routed datagram that came to another port may move the replies there: it is the newest
  // from its peer (with a key), or simply came (without).
  bool Latest(std::span<uint8_t> data, Session& s) const;
  // A datagram from an unknown address that moves an association there (SetOnMoved).
  bool Roam(std::span<uint8_t> data, const SockAddr& from, const SockAddr& to, Port* arrived);
  bool Authenticate(std::span<uint8_t> data, const SockAddr& from, const SockAddr& to,
                    Port* arrived, Opening* o);
  bool Admit(const SockAddr& from, bool replacing, const Opening& o);
  void Open(std::span<uint8_t> data, const SockAddr& from, const SockAddr& to, Port* arrived,
            Session* old, Opening o);
  // Sends the clock answer to a stale start of `startLen` bytes, when the budgets allow.
  void AnswerStale(size_t startLen, std::span<const uint8_t, kAeadSaltLen> dialerSalt,
                   const SockAddr& from, const SockAddr& to, Port& arrived);

  EventLoop* const loop_;
  std::shared_ptr<Shared> shared_;
  std::deque<std::unique_ptr<Session>> pending_;
  Acceptor acceptor_;
  std::function<void()> onPending_;
  std::function<void(const ErrorPtr&)> onFailure_;
  std::function<void(const SockAddr&, size_t)> onRefused_;
  std::function<void(const SockAddr&)> onAuthFailure_;
  std::shared_ptr<SourceBudget> sourceRate_;
  std::function<void(const SockAddr&)> onSourceRate_;
  std::unique_ptr<AeadAcceptor> acceptorKey_;  // null: plain datagrams
  std::shared_ptr<SessionStarts> starts_;
  SourceBudget staleAnswers_{1, 1, SourceBudget::kDefaultMaxSources, kStaleAnswersPerSecond,
                             kStaleAnswersPerSecond};
  bool closeCalled_ = false;
  bool associations_ = false;
  size_t maxStreams_ = 0;
  OnMoved onMoved_;
  // Datagrams from unknown addresses tried against the associations, per source and in all.
  static constexpr double kRoamTriesPerSecond = 1000;
  SourceBudget roamBudget_{64, 64};
  TokenBucket roamTries_;
};

}  // namespace vantrel
