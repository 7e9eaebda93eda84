// The listener: socket set-up, routing of datagrams by source, the path its sessions send
// through, the accept queue and Close.
#include "session/listener.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/clock.h"
#include "base/port_range.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"
#include "session/recv_scratch.h"

namespace vantrel {
namespace {

// What the first KCP segment of a datagram says, when it is well formed.
struct FirstSegment {
  uint32_t conv = 0;
  bool opens = false;  // a data segment with sn 0: the start of a conversation
};

// False when the datagram does not begin with a well-formed segment: too short, an unknown
// command, or a length that runs past the datagram. An FEC data shard carries its segments behind
// the FEC header; a parity shard carries none that can be read.
bool ParseFirstSegment(std::span<const uint8_t> d, FirstSegment* out) {
  if (d.size() >= 6) {
    uint16_t kind;
    ikcp_decode16u(&d[4], &kind);
    if (kind == fecKindParity) return false;
    if (kind == fecKindData) {
      if (d.size() < static_cast<size_t>(fecFullHeaderLen)) return false;
      d = d.subspan(fecFullHeaderLen);
    }
  }
  SegmentHeader h;
  if (!PeekSegment(d, &h)) return false;
  out->conv = h.conv;
  out->opens = h.cmd == KCP_CMD_PUSH && h.sn == 0;
  return true;
}

bool IsWildcard(const SockAddr& a) {
  if (a.Family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a.Get())->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (a.Family() == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(a.Get())->sin6_addr);
  }
  return false;
}

// A source address in one form for IPv4 and IPv4-mapped IPv6 alike.
struct Key {
  uint8_t ip[16];
  uint16_t port;
  uint32_t scope;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the fields
    auto mix = [&h](const uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(k.ip, sizeof k.ip);
    mix(reinterpret_cast<const uint8_t*>(&k.port), sizeof k.port);
    mix(reinterpret_cast<const uint8_t*>(&k.scope), sizeof k.scope);
    return static_cast<size_t>(h);
  }
};

// A conversation: its peer's address and conv.
struct ConvKey {
  Key key;
  uint32_t conv;
  bool operator==(const ConvKey&) const = default;
};

struct ConvKeyHash {
  size_t operator()(const ConvKey& k) const {
    return KeyHash{}(k.key) ^ (static_cast<size_t>(k.conv) * 0x9E3779B97F4A7C15ull);
  }
};

// Closed conversations, each until its time is up; at most `max`, the oldest forgotten first. Every
// entry is kept equally long (until a Configure), so the order of remembering is the order of
// expiry and the front of `order_` is the next to go.
class ClosedConversations {
 public:
  void Configure(std::chrono::milliseconds keep, size_t max) {
    keep_ = keep;
    max_ = max;
  }
  void Remember(const ConvKey& c, TimePoint now) {
    ForgetExpired(now);
    while (!order_.empty() && order_.size() >= max_) ForgetOldest();
    if (max_ == 0) return;
    const TimePoint until = now + keep_;
    until_[c] = until;
    order_.push_back(Entry{c, until});
  }
  bool Remembers(const ConvKey& c, TimePoint now) {
    ForgetExpired(now);
    auto it = until_.find(c);
    if (it == until_.end()) return false;
    // Behind an entry kept longer (remembered before a Configure): expired all the same.
    if (it->second <= now) {
      until_.erase(it);
      return false;
    }
    return true;
  }

 private:
  struct Entry {
    ConvKey conv;
    TimePoint until;
  };
  void ForgetExpired(TimePoint now) {
    while (!order_.empty() && order_.front().until <= now) ForgetOldest();
  }
  void ForgetOldest() {
    const Entry& e = order_.front();
    // A conversation remembered twice keeps its later entry.
    if (auto it = until_.find(e.conv); it != until_.end() && it->second == e.until) {
      until_.erase(it);
    }
    order_.pop_front();
  }

  std::chrono::milliseconds keep_ = SessionListener::kRememberClosed;
  size_t max_ = SessionListener::kRememberMax;
  std::unordered_map<ConvKey, TimePoint, ConvKeyHash> until_;
  std::deque<Entry> order_;
};

// The process-wide sums, one per reason in Dropped's order.
using DropReason = uint64_t SessionListener::Dropped::*;
constexpr std::array<DropReason, 8> kDropReasons = {
    &SessionListener::Dropped::notOpening,  &SessionListener::Dropped::closedConv,
    &SessionListener::Dropped::refused,     &SessionListener::Dropped::backlog,
    &SessionListener::Dropped::unauthentic, &SessionListener::Dropped::replayed,
    &SessionListener::Dropped::stale,       &SessionListener::Dropped::sourceRate,
};
std::array<std::atomic<uint64_t>, kDropReasons.size()> gProcessDropped{};

// Counts one drop for the listener and for the process.
void CountDrop(SessionListener::Dropped& own, DropReason reason) {
  ++(own.*reason);
  for (size_t i = 0; i < kDropReasons.size(); ++i) {
    if (kDropReasons[i] == reason) gProcessDropped[i].fetch_add(1, std::memory_order_relaxed);
  }
}

Key KeyOf(const SockAddr& a) {
  Key k{};
  SockAddr m = a.Mapped();
  if (m.Family() == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(m.Get());
    std::memcpy(k.ip, &sin6->sin6_addr, sizeof k.ip);
    k.port = sin6->sin6_port;
    k.scope = sin6->sin6_scope_id;
  }
  return k;
}

}  // namespace

class ListenerPath;

// A session and the path it sends through (the path knows the port it replies from).
struct Route {
  Session* session = nullptr;
  ListenerPath* path = nullptr;
};

// One port of the listener: its socket, read by the listener while it is open.
struct SessionListener::Port final : FdHandler {
  SessionListener::Shared* sh = nullptr;
  size_t index = 0;
  std::unique_ptr<UdpSocket> sock;
  bool waitingOut = false;
  void OnEvents(uint32_t events) override;
};

struct SessionListener::Shared {
  EventLoop* loop = nullptr;
  // Every port the listener binds, in order; one for a single address. They live as long as the
  // sessions that send through them.
  std::vector<std::unique_ptr<Port>> ports;
  SessionListener* reader = nullptr;  // the listener while it reads; null once closed
  Snmp* snmp = nullptr;
  bool corked = false;  // a batch is being dispatched: one Flush at its end
  // Sessions fed in the batch being dispatched, each told once at its end (Session::
  // BeginInputBatch); one that leaves meanwhile is taken off.
  std::vector<Session*> batch;
  std::unordered_map<Key, Route, KeyHash> routes;  // each one counted in cap
  std::shared_ptr<SessionCap> cap;
  ClosedConversations closed;
  SessionListener::Dropped dropped;

  void Flush(Port& port) {
    UdpSocket& sock = *port.sock;
    if (corked || sock.Queued() == 0) return;
    SendResult r = sock.Flush();
    if (r.datagrams > 0) {
      snmp->OutPkts.fetch_add(r.datagrams, std::memory_order_relaxed);
      snmp->OutBytes.fetch_add(r.bytes, std::memory_order_relaxed);
    }
    if (reader && r.blocked != port.waitingOut) {
      port.waitingOut = r.blocked;
      loop->Modify(sock.Fd(), port.waitingOut ? EPOLLIN | EPOLLOUT : EPOLLIN, &port);
    }
    // A datagram the socket refused is recovered by retransmission; the shared socket itself
    // failing is reported through Receive.
  }
  void FlushAll() {
    for (auto& p : ports) Flush(*p);
  }
};

void SessionListener::Port::OnEvents(uint32_t events) {
  if (events & EPOLLOUT) sh->Flush(*this);
  if (sh->reader) sh->reader->OnPortEvents(*this, events);
}

// A listener's session sends through the port its peer's latest datagram came to; when closed,
// it leaves the route table and its conversation is remembered as closed.
class ListenerPath final : public SessionPath {
 public:
  ListenerPath(std::shared_ptr<SessionListener::Shared> sh, SessionListener::Port* port, Key key,
               uint32_t conv)
      : sh_(std::move(sh)), port_(port), key_(key), conv_(conv) {}
  void MoveTo(const SockAddr& peer) override {
    if (!session_) return;
    if (auto it = sh_->routes.find(key_); it != sh_->routes.end() && it->second.path == this) {
      sh_->routes.erase(it);
    }
    key_ = KeyOf(peer);
    sh_->routes[key_] = Route{session_, this};
  }
  void Bind(Session* s) { session_ = s; }
  SessionListener::Port* GetPort() const { return port_; }
  // Replies leave from `port` from now on. What is queued on the old one leaves from there.
  void UsePort(SessionListener::Port* port) {
    if (port == port_) return;
    if (!sh_->corked) sh_->Flush(*port_);
    port_ = port;
  }
  UdpSocket& Socket() override { return *port_->sock; }
  void Flush() override { sh_->Flush(*port_); }
  void Leave() override {
    if (!session_) return;
    if (auto it = sh_->routes.find(key_); it != sh_->routes.end() && it->second.path == this) {
      sh_->routes.erase(it);
      if (sh_->cap) sh_->cap->open.fetch_sub(1);
    }
    sh_->closed.Remember(ConvKey{key_, conv_}, session_->Loop()->Now());
    std::erase(sh_->batch, session_);
    session_ = nullptr;
  }

 private:
  std::shared_ptr<SessionListener::Shared> sh_;
  SessionListener::Port* port_;
  Key key_;
  const uint32_t conv_;
  Session* session_ = nullptr;
};

namespace {

// The local address of port `port`: the host's address when it names one, the dual-stack wildcard
// otherwise (the IPv4 one on a host without IPv6).
ErrorPtr BindPort(const SockAddr* resolved, uint16_t port, bool reusePort, bool* v4Only,
                  std::unique_ptr<UdpSocket>* out) {
  SockAddr local;
  if (resolved) {
    local = AddrOnPort(*resolved, port);
  } else {
    SockAddr::ParseNumeric((*v4Only ? "0.0.0.0:" : "[::]:") + std::to_string(port), &local);
  }
  ErrorPtr err = UdpSocket::Bind(local, out, reusePort);
  if (err && !resolved && !*v4Only) {
    // No IPv6 on this host: the IPv4 wildcard is the next best thing.
    SockAddr v4;
    SockAddr::ParseNumeric("0.0.0.0:" + std::to_string(port), &v4);
    if (!UdpSocket::Bind(v4, out, reusePort)) {
      *v4Only = true;
      return nullptr;
    }
  }
  if (err) return Error::New("listen udp " + local.ToString() + ": " + err->Text());
  return nullptr;
}

}  // namespace

ErrorPtr SessionListener::Listen(EventLoop* loop, std::string_view laddr,
                                 std::unique_ptr<SessionListener>* out, bool reusePort) {
  loop->AssertInLoopThread();
  std::string host, why;
  PortRange range;
  if (!SplitHostPortRange(laddr, true, &host, &range, &why)) {
    return Error::New("address " + std::string(laddr) + ": " + why);
  }
  std::optional<SockAddr> resolved;
  if (!host.empty()) {
    SockAddr a;
    const std::string first = std::to_string(range.first);
    if (ErrorPtr err = Resolve(host.find(':') != std::string::npos ? "[" + host + "]:" + first
                                                                   : host + ":" + first,
                               SOCK_DGRAM, &a)) {
      return Error::Wrap(err);
    }
    resolved = a;
  }
  std::vector<std::unique_ptr<UdpSocket>> socks;
  bool v4Only = false;
  for (uint32_t p = range.first; p <= range.last; ++p) {
    std::unique_ptr<UdpSocket> sock;
    if (ErrorPtr err = BindPort(resolved ? &*resolved : nullptr, static_cast<uint16_t>(p),
                                reusePort, &v4Only, &sock)) {
      if (!range.Single()) {
        return Error::New(err->Text() + " (port " + std::to_string(p) + " of the range " +
                          std::to_string(range.first) + "-" + std::to_string(range.last) +
                          " is taken or not allowed)");
      }
      return err;
    }
    socks.push_back(std::move(sock));
  }
  return Start(loop, std::move(socks), out);
}

ErrorPtr SessionListener::Join(EventLoop* loop, const SessionListener& first,
                               std::unique_ptr<SessionListener>* out) {
  loop->AssertInLoopThread();
  std::vector<std::unique_ptr<UdpSocket>> socks;
  for (const SockAddr& a : first.Addrs()) {
    std::unique_ptr<UdpSocket> sock;
    if (ErrorPtr err = UdpSocket::Bind(a, &sock, true)) {
      return Error::New("listen udp " + a.ToString() + ": " + err->Text());
    }
    socks.push_back(std::move(sock));
  }
  return Start(loop, std::move(socks), out);
}

ErrorPtr SessionListener::Start(EventLoop* loop, std::vector<std::unique_ptr<UdpSocket>> socks,
                                std::unique_ptr<SessionListener>* out) {
  auto sh = std::make_shared<Shared>();
  sh->loop = loop;
  sh->snmp = DefaultSessionEnv().snmp;
  for (auto& sock : socks) {
    // Without the destination address replies leave from whatever address routing picks: still
    // correct on a host with one address, so not a reason to refuse.
    if (IsWildcard(sock->LocalAddr())) sock->EnableDestAddr();
    auto port = std::make_unique<Port>();
    port->sh = sh.get();
    port->index = sh->ports.size();
    port->sock = std::move(sock);
    sh->ports.push_back(std::move(port));
  }
  std::unique_ptr<SessionListener> l(new SessionListener(loop, sh));
  for (size_t i = 0; i < sh->ports.size(); ++i) {
    Port& port = *sh->ports[i];
    if (!loop->Watch(port.sock->Fd(), EPOLLIN, &port)) {
      const int err = errno;
      for (size_t j = 0; j < i; ++j) loop->Unwatch(sh->ports[j]->sock->Fd());
      return Error::FromErrno("epoll_ctl", err);
    }
  }
  sh->reader = l.get();
  *out = std::move(l);
  return nullptr;
}

SessionListener::SessionListener(EventLoop* loop, std::shared_ptr<Shared> shared)
    : loop_(loop), shared_(std::move(shared)) {}

SessionListener::~SessionListener() { Close(); }

void SessionListener::OnEvents(uint32_t events) { shared_->ports[0]->OnEvents(events); }

void SessionListener::OnPortEvents(Port& port, uint32_t events) {
  if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
  RecvBatch& batch = LoopRecvBatch();
  // A few batches per wake-up, so one busy listener cannot starve the rest of the loop.
  for (int round = 0; round < 4 && shared_->reader; ++round) {
    ErrorPtr err;
    size_t n = port.sock->Receive(&batch, &err);
    if (err) {
      // Nothing will feed the sessions any more.
      Close();
      if (onFailure_) onFailure_(err);
      return;
    }
    if (n == 0) break;
    shared_->corked = true;
    for (RecvDatagram& d : batch.Datagrams()) {
      Dispatch(d.data, d.from, d.to, port.index);
      if (!shared_->reader) break;
    }
    // Each handler may close any session (which then leaves the list), or this listener.
    while (!shared_->batch.empty()) {
      Session* s = shared_->batch.back();
      shared_->batch.pop_back();
      s->EndInputBatch();
    }
    shared_->corked = false;
    shared_->FlushAll();
    if (n < RecvBatch::kMaxBatch) break;
  }
}

// What a datagram that opens a session says: its conversation, and with a key the protection of
// the session it starts.
struct SessionListener::Opening {
  uint32_t conv = 0;
  std::optional<PacketAead> aead;
};

void SessionListener::Dispatch(std::span<uint8_t> data, const SockAddr& from, const SockAddr& to,
                               size_t port) {
  Port* arrived = shared_->ports[port < shared_->ports.size() ? port : 0].get();
  Route* r = nullptr;
  if (auto it = shared_->routes.find(KeyOf(from)); it != shared_->routes.end()) r = &it->second;
  Session* s = r ? r->session : nullptr;
  if (s && Routes(data, *s)) {
    if (r->path->GetPort() != arrived && Latest(data, *s)) {
      r->path->UsePort(arrived);
      s->MoveTo(s->RemoteAddr(), to);
    }
    if (shared_->corked && !s->InInputBatch()) {
      s->BeginInputBatch();
      shared_->batch.push_back(s);
    }
    s->PacketInput(data);
    return;
  }
  if (!s && Roam(data, from, to, arrived)) return;
  Opening o;
  if (!Authenticate(data, from, to, arrived, &o) || !Admit(from, s != nullptr, o)) return;
  Open(data, from, to, arrived, s, std::move(o));
}

bool SessionListener::Latest(std::span<uint8_t> data, Session& s) const {
  // Without a key the source address is all a datagram has to show, as for routing itself.
  PacketAead* aead = s.Core().MutableAead();
  if (!aead) return true;
  thread_local std::vector<uint8_t> scratch(datagramLimit);
  return aead->Newest(data, scratch);
}

bool SessionListener::Roam(std::span<uint8_t> data, const SockAddr& from, const SockAddr& to,
                           Port* arrived) {
  if (!associations_ || !acceptorKey_ || !CarriedSalt(data).empty() || shared_->routes.empty()) {
    return false;
  }
  // Every association is a candidate, and each costs an authentication: bounded per source and
  // in all, so a flood of strays costs little, and a gateway that moved is found at once.
  const TimePoint now = loop_->Now();
  if (!roamBudget_.Take(AddressOf(from), now) ||
      !roamTries_.Take(kRoamTriesPerSecond, kRoamTriesPerSecond, now)) {
    return false;
  }
  thread_local std::vector<uint8_t> scratch(datagramLimit);
  Route moved;
  for (auto& [key, route] : shared_->routes) {
    PacketAead* aead = route.session->Core().MutableAead();
    if (aead && aead->Newest(data, scratch)) {
      moved = route;
      break;
    }
  }
  if (!moved.session) return false;
  const SockAddr old = moved.session->RemoteAddr();
  // A gateway that hops comes from a new port to another port of ours: replies follow both.
  moved.path->UsePort(arrived);
  moved.session->MoveTo(arrived->sock->ForSocket(from), to);  // re-routes it: the table changes
  if (onMoved_) onMoved_(old, from, shared_->ports.size() > 1);
  moved.session->PacketInput(data);
  return true;
}

bool SessionListener::Routes(std::span<const uint8_t> data, Session& s) const {
  if (acceptorKey_) {
    // The dialer carries its salt only in its first round trip; any other salt is a new start.
    const std::span<const uint8_t> salt = CarriedSalt(data);
    return salt.empty() || std::ranges::equal(salt, s.Core().Aead()->SessionId());
  }
  // An association's peer opens every stream with a new conversation; it never starts over on
  // the same port.
  if (associations_) return true;
  FirstSegment first;
  return !(ParseFirstSegment(data, &first) && first.opens && first.conv != s.GetConv());
}

bool SessionListener::Authenticate(std::span<uint8_t> data, const SockAddr& from,
                                   const SockAddr& to, Port* arrived, Opening* o) {
  Dropped& dropped = shared_->dropped;
  FirstSegment first;
  if (!acceptorKey_) {
    if (!ParseFirstSegment(data, &first) || !first.opens) {
      CountDrop(dropped, &Dropped::notOpening);
      return false;
    }
    o->conv = first.conv;
    return true;
  }
  std::span<const uint8_t> plain;
  switch (acceptorKey_->Accept(data, &plain, &o->aead)) {
    case OpenStatus::kOk:
      break;
    case OpenStatus::kReplay:
      CountDrop(dropped, &Dropped::replayed);
      return false;
    default:
      CountDrop(dropped, &Dropped::unauthentic);
      if (onAuthFailure_) onAuthFailure_(from);
      return false;
  }
  // Authentic but from another time: said apart from a replay, since the cure is the clocks.
  if (!SessionStarts::Timely(o->aead->SessionId(), WallClockMs())) {
    CountDrop(dropped, &Dropped::stale);
    AnswerStale(data.size(), o->aead->SessionId(), from, to, *arrived);
    if (onAuthFailure_) onAuthFailure_(from);
    return false;
  }
  if (!ParseFirstSegment(plain, &first) || !first.opens) {
    CountDrop(dropped, &Dropped::notOpening);
    return false;
  }
  o->conv = first.conv;
  return true;
}

bool SessionListener::Admit(const SockAddr& from, bool replacing, const Opening& o) {
  Dropped& dropped = shared_->dropped;
  const TimePoint now = loop_->Now();
  if (shared_->closed.Remembers(ConvKey{KeyOf(from), o.conv}, now)) {
    CountDrop(dropped, &Dropped::closedConv);
    return false;
  }
  if (sourceRate_ && !sourceRate_->Take(AddressOf(from), now)) {
    CountDrop(dropped, &Dropped::sourceRate);
    if (onSourceRate_) onSourceRate_(from);
    return false;
  }
  if (!replacing) {
    if (!acceptor_ && pending_.size() >= kAcceptBacklog) {
      CountDrop(dropped, &Dropped::backlog);
      return false;
    }
    if (SessionCap* cap = shared_->cap.get()) {
      // Taken before the session exists, so that listeners on other loops cannot overshoot.
      const size_t open = cap->open.fetch_add(1);
      if (open >= cap->max) {
        cap->open.fetch_sub(1);
        CountDrop(dropped, &Dropped::refused);
        if (onRefused_) onRefused_(from, open);
        return false;
      }
    }
  }
  // Last, as it uses the start up: taken only by the session open makes.
  if (o.aead) {
    const OpenStatus admitted = starts_->Admit(o.aead->SessionId(), WallClockMs());
    if (admitted != OpenStatus::kOk) {
      if (!replacing && shared_->cap) shared_->cap->open.fetch_sub(1);
      CountDrop(dropped, admitted == OpenStatus::kStale ? &Dropped::stale : &Dropped::replayed);
      return false;
    }
  }
  return true;
}

void SessionListener::Open(std::span<uint8_t> data, const SockAddr& from, const SockAddr& to,
                           Port* arrived, Session* old, Opening o) {
  const Key key = KeyOf(from);
  if (old) {
    // Replaced: a queued session is simply dropped; an accepted one is told and closed by its
    // owner.
    shared_->routes.erase(key);
    auto q = std::find_if(pending_.begin(), pending_.end(),
                          [old](const std::unique_ptr<Session>& p) { return p.get() == old; });
    if (q != pending_.end()) {
      pending_.erase(q);
    } else {
      old->PathError(Error::Wrap(errPipeClosed()));
    }
  }
  auto path = std::make_unique<ListenerPath>(shared_, arrived, key, o.conv);
  ListenerPath* raw = path.get();
  CoreOptions opts;
  opts.conv = o.conv;
  if (associations_) {
    opts.streams = CoreOptions::Streams::kAccept;
    opts.maxStreams = maxStreams_;
  }
  if (o.aead) opts.aead = std::make_unique<PacketAead>(std::move(*o.aead));
  auto fresh = std::make_unique<Session>(loop_, std::move(path), arrived->sock->ForSocket(from), to,
                                         std::move(opts), DefaultSessionEnv(), true);
  raw->Bind(fresh.get());
  shared_->routes[key] = Route{fresh.get(), raw};
  Session* made = fresh.get();
  if (acceptor_) {
    acceptor_(std::move(fresh));
  } else {
    pending_.push_back(std::move(fresh));
    if (onPending_) onPending_();
  }
  // The acceptor may have closed it already; its route is gone then.
  if (auto it = shared_->routes.find(key); it != shared_->routes.end() && it->second.session == made) {
    made->PacketInput(data);
  }
}

void SessionListener::AnswerStale(size_t startLen,
                                  std::span<const uint8_t, kAeadSaltLen> dialerSalt,
                                  const SockAddr& from, const SockAddr& to, Port& arrived) {
  // Never larger than what came: a recorded start replayed from a forged source must not turn
  // this listener into an amplifier.
  if (startLen < kAeadClockAnswerLen || !staleAnswers_.Take(EndpointOf(from), loop_->Now())) return;
  PoolBuffer answer = DefaultSessionEnv().pool->Get(kAeadClockAnswerLen);
  const size_t n = acceptorKey_->SealClockAnswer(dialerSalt, WallClockMs(),
                                                 {answer.data(), PoolBuffer::capacity()});
  answer.resize(n);
  arrived.sock->Queue(std::move(answer), arrived.sock->ForSocket(from), to);
  shared_->Flush(arrived);
}

void SessionListener::SetAcceptor(Acceptor acceptor) {
  acceptor_ = std::move(acceptor);
  while (acceptor_ && !pending_.empty()) {
    std::unique_ptr<Session> s = std::move(pending_.front());
    pending_.pop_front();
    acceptor_(std::move(s));
  }
}

std::unique_ptr<Session> SessionListener::Accept() {
  if (pending_.empty()) return nullptr;
  std::unique_ptr<Session> s = std::move(pending_.front());
  pending_.pop_front();
  return s;
}

ErrorPtr SessionListener::Close() {
  if (closeCalled_) return Error::Wrap(errClosedConn());
  closeCalled_ = true;
  if (shared_->reader) {
    for (auto& p : shared_->ports) loop_->Unwatch(p->sock->Fd());
    shared_->reader = nullptr;
  }
  // Sessions still waiting were never handed out: nobody else will close them.
  pending_.clear();
  // Accepted sessions stay their owners'; they hear that nothing will feed them any more.
  std::vector<Session*> routed;
  for (auto& [key, r] : shared_->routes) routed.push_back(r.session);
  if (shared_->cap) shared_->cap->open.fetch_sub(shared_->routes.size());
  shared_->routes.clear();
  for (Session* s : routed) s->PathError(Error::Wrap(errClosedConn()));
  for (auto& p : shared_->ports) p->sock->Shutdown();
  if (onPending_) onPending_();
  return nullptr;
}

bool SessionListener::Closed() const { return closeCalled_; }
SockAddr SessionListener::Addr() const { return shared_->ports[0]->sock->LocalAddr(); }
std::vector<SockAddr> SessionListener::Addrs() const {
  std::vector<SockAddr> all;
  for (const auto& p : shared_->ports) all.push_back(p->sock->LocalAddr());
  return all;
}
ErrorPtr SessionListener::SetReadBuffer(int bytes) {
  for (auto& p : shared_->ports) {
    if (ErrorPtr err = p->sock->SetReadBuffer(bytes)) return err;
  }
  return nullptr;
}
ErrorPtr SessionListener::SetWriteBuffer(int bytes) {
  for (auto& p : shared_->ports) {
    if (ErrorPtr err = p->sock->SetWriteBuffer(bytes)) return err;
  }
  return nullptr;
}
size_t SessionListener::Routed() const { return shared_->routes.size(); }

void SessionListener::SetSessionCap(std::shared_ptr<SessionCap> cap,
                                    std::function<void(const SockAddr&, size_t)> onRefused) {
  // The sessions routed now move to the new cap.
  const size_t n = shared_->routes.size();
  if (shared_->cap) shared_->cap->open.fetch_sub(n);
  if (cap) cap->open.fetch_add(n);
  shared_->cap = std::move(cap);
  onRefused_ = std::move(onRefused);
}

void SessionListener::SetSourceRate(std::shared_ptr<SourceBudget> budget,
                                    std::function<void(const SockAddr&)> onLimited) {
  sourceRate_ = std::move(budget);
  onSourceRate_ = std::move(onLimited);
}

void SessionListener::SetKey(const PacketKey& key, std::shared_ptr<SessionStarts> starts) {
  acceptorKey_ = std::make_unique<AeadAcceptor>(key);
  starts_ = starts ? std::move(starts) : std::make_shared<SessionStarts>();
}

void SessionListener::SetRememberClosed(std::chrono::milliseconds keep, size_t max) {
  shared_->closed.Configure(keep, max);
}

const SessionListener::Dropped& SessionListener::GetDropped() const { return shared_->dropped; }

SessionListener::Dropped SessionListener::ProcessDropped() {
  Dropped d;
  for (size_t i = 0; i < kDropReasons.size(); ++i) {
    d.*kDropReasons[i] = gProcessDropped[i].load(std::memory_order_relaxed);
  }
  return d;
}

std::array<std::pair<const char*, uint64_t>, 8> SessionListener::Dropped::Fields() const {
  return {{
      {"NotOpening", notOpening},
      {"ClosedConv", closedConv},
      {"Refused", refused},
      {"Backlog", backlog},
      {"Unauthentic", unauthentic},
      {"Replayed", replayed},
      {"Stale", stale},
      {"SourceRate", sourceRate},
  }};
}

}  // namespace vantrel
