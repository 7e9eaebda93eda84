/*
 * Relays datagrams between one tunnel flow and a single UDP socket on the event loop. Outbound,
 * FromGateway parses the destination and calls SendTo at once for an address or a remembered name;
 * other names wait in waiting_ until Resolved sends what was held. Inbound, FromDestinations
 * checks the sender against sentTo_, which SendTo fills, and passes the datagram to the
 * association behind its source address. Open must succeed before traffic flows, and timer,
 * control stream, session error and destructor all finish through End, which takes effect once.
 */
#include "bridge/udp_flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "kcp/udp_counters.h"
#include "session/source_limits.h"
#include "tunnel/tunnel_request.h"

namespace vantrel::bridge {

namespace {

constexpr size_t kSentToMax = 4096;       // addresses remembered for the reply check
constexpr size_t kWaitingMax = 32;        // datagrams held while their names resolve
constexpr size_t kNamesMax = 256;         // names remembered
constexpr std::chrono::seconds kNameTtl{60};
constexpr std::chrono::seconds kRefusalLogEvery{60};
constexpr uint16_t kDnsPort = 53;

// One buffer per thread, shared by the flows on it, so its contents hold only until the next
// receive. At 65536 bytes it exceeds the largest UDP payload, so a receive does not truncate.
std::vector<uint8_t>& Scratch() {
  thread_local std::vector<uint8_t> buf(65536);
  return buf;
}

// The address (no name) of a destination.
SockAddr AddrOf(const TunnelDestination& d) {
  if (d.type == TunnelDestination::Type::kIPv4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, d.address.data(), 4);
    in.sin_port = htons(d.port);
    return SockAddr(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  }
  // Any type but IPv4 lands here and must hold 16 address bytes; FromGateway keeps names away from
  // this function.
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  std::memcpy(&in6.sin6_addr, d.address.data(), 16);
  in6.sin6_port = htons(d.port);
  return SockAddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

// A source as the tunnel carries it, in its IPv4 form when it has one.
void AppendSource(const SockAddr& from, std::vector<uint8_t>* out) {
  const SockAddr a = from.Unmapped();
  TunnelDestination d;
  d.port = a.Port();
  if (a.Family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.Get());
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    d.type = TunnelDestination::Type::kIPv4;
    d.address.assign(b, b + 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.Get());
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    d.type = TunnelDestination::Type::kIPv6;
    d.address.assign(b, b + 16);
  }
  AppendTunnelAddress(d, out);
}

// The key leaves the port out, so a reply from another port of a contacted host still matches.
std::string KeyOf(const SockAddr& a) {
  const SourceKey k = AddressOf(a);
  return std::string(reinterpret_cast<const char*>(k.ip), sizeof k.ip);
}

}  // namespace

// The association and flow number are read from control_, so that member has to be declared, and
// thus initialised, before them.
UdpFlow::UdpFlow(EventLoop* loop, std::unique_ptr<Stream> control, UdpFlowSettings settings,
                 std::string peer, std::function<void(const std::string&)> onEnd)
    : loop_(loop),
      control_(std::move(control)),
      assoc_(control_->GetAssociation().shared_from_this()),
      flow_(control_->Id()),
      settings_(std::move(settings)),
      peer_(std::move(peer)),
      onEnd_(std::move(onEnd)),
      idle_(loop, [this] {
        End("no datagram either way for " + std::to_string(Idle().count() / 1000) + " s");
      }) {}

UdpFlow::~UdpFlow() { End("stopped"); }

// On failure nothing is registered and watching_ stays false, so End later skips the unwatch and
// the open-flow count.
ErrorPtr UdpFlow::Open() {
  // Dual-stack, so that one socket reaches IPv4 and IPv6 destinations alike.
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Valid()) {
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    dualStack_ = true;
  } else {
    fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }
  if (!fd.Valid()) return Error::FromErrno("socket", errno);
  sock_ = std::move(fd);
  if (!loop_->Watch(sock_.get(), EPOLLIN, &watch_)) {
    sock_.reset();
    return Error::New("cannot watch the flow's socket");
  }
  watching_ = true;
  // Both handlers are in place before the success reply is written, so datagrams the gateway sends
  // on seeing it find a receiver.
  control_->SetHandler(this);
  assoc_->SetFlowHandler(flow_, [this](std::span<const uint8_t> d) { FromGateway(d); });
  SharedUdpCounters().flowsOpen.fetch_add(1, std::memory_order_relaxed);
  idle_.ArmIn(Idle());
  const uint8_t ok[kTunnelReplyLen] = {kTunnelUdpVersion, kReplySucceeded};
  control_->Write(ok);
  return nullptr;
}

void UdpFlow::FromGateway(std::span<const uint8_t> addressAndData) {
  UdpCounters& counters = SharedUdpCounters();
  TunnelDestination d;
  size_t used = 0;
  const char* why = "";
  if (ParseTunnelAddress(addressAndData, &d, &used, &why) != ParseResult::kOk) {
    counters.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  sentAny_ = true;
  // Updated before the timer is armed: with the defaults, a flow that sent only to port 53 gets 10
  // s, and its first datagram to port 443 raises that to 60 s for good.
  onlyDns_ = onlyDns_ && d.port == kDnsPort;
  idle_.ArmIn(Idle());
  const std::span<const uint8_t> data = addressAndData.subspan(used);
  const std::string asked = d.HostPort();
  if (d.type != TunnelDestination::Type::kName) {
    SendTo(AddrOf(d), asked, data);
    return;
  }
  // The remembered address is used with its own port, so the lookup key is the host and port
  // together, not the host alone.
  if (auto it = names_.find(asked); it != names_.end() && loop_->Now() < it->second.until) {
    SendTo(it->second.addr, asked, data);
    return;
  }
  // The limit spans all names of the flow: with 20 datagrams held for one and 12 for another, the
  // next is dropped whichever name it is for.
  if (waitingCount_ >= kWaitingMax) {
    counters.droppedUnresolved.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ++waitingCount_;
  auto [it, fresh] = waiting_.try_emplace(asked);
  it->second.emplace_back(data.begin(), data.end());
  if (!fresh) return;  // its lookup is under way
  settings_.resolver->Resolve(asked, SOCK_DGRAM, loop_,
                              [this, alive = lifeline_.Watch(), asked](ErrorPtr err, SockAddr a) {
                                if (alive.Alive()) Resolved(asked, err, a);
                              });
}

void UdpFlow::Resolved(const std::string& name, ErrorPtr err, const SockAddr& addr) {
  auto it = waiting_.find(name);
  if (it == waiting_.end() || ended_) return;
  std::vector<std::vector<uint8_t>> held = std::move(it->second);
  waiting_.erase(it);
  waitingCount_ -= held.size();
  // A failed lookup is not remembered; the next datagram for the name starts a new one.
  if (err) {
    SharedUdpCounters().droppedUnresolved.fetch_add(held.size(), std::memory_order_relaxed);
    return;
  }
  // Emptying the whole table keeps it bounded, and costs no more than fresh lookups.
  if (names_.size() >= kNamesMax) names_.clear();
  names_[name] = {addr, loop_->Now() + kNameTtl};
  for (const std::vector<uint8_t>& d : held) SendTo(addr, name, d);
}

void UdpFlow::SendTo(const SockAddr& to, const std::string& asked, std::span<const uint8_t> data) {
  UdpCounters& counters = SharedUdpCounters();
  // The check runs on the resolved address for every datagram, so a name leading to a refused
  // address is refused too, even when remembered. Without a policy nothing is refused.
  if (std::optional<std::string> why = settings_.policy ? settings_.policy->Refuses(to)
                                                         : std::nullopt) {
    counters.droppedRefused.fetch_add(1, std::memory_order_relaxed);
    const TimePoint now = loop_->Now();
    if (!loggedRefusal_ || now - lastRefusalLog_ >= kRefusalLogEvery) {
      loggedRefusal_ = true;
      lastRefusalLog_ = now;
      Logf("Refused UDP destination %s from %s: %s\n", asked.c_str(), peer_.c_str(),
           why->c_str());
    }
    return;
  }
  // An IPv6 socket needs IPv4 destinations in mapped form, while the fallback IPv4 socket needs
  // them plain.
  const SockAddr dst = dualStack_ ? to.Mapped() : to.Unmapped();
  if (::sendto(sock_.get(), data.data(), data.size(), MSG_DONTWAIT, dst.Get(), dst.Len()) < 0) {
    counters.droppedSendFailed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::string key = KeyOf(to);
  // Only a first send adds to the order, and repeats do not refresh it: the 4097th distinct
  // address pushes out the one first contacted earliest, even if it is still in use.
  if (sentTo_.insert(key).second) {
    sentOrder_.push_back(std::move(key));
    if (sentOrder_.size() > kSentToMax) {
      sentTo_.erase(sentOrder_.front());
      sentOrder_.pop_front();
    }
  }
}

void UdpFlow::FromDestinations() {
  UdpCounters& counters = SharedUdpCounters();
  std::vector<uint8_t>& buf = Scratch();
  for (int i = 0; i < 64 && !ended_; ++i) {  // a turn for the loop's others now and then
    SockAddr from;
    *from.MutableLen() = sizeof(sockaddr_storage);
    const ssize_t n = ::recvfrom(sock_.get(), buf.data(), buf.size(), 0, from.Get(),
                                 from.MutableLen());
    // Zero is no error but an empty datagram, which is forwarded as a source address with no data.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Dropped before the timer is armed, so unsolicited senders cannot keep an idle flow open.
    if (!settings_.anySource && sentTo_.count(KeyOf(from)) == 0) {
      counters.droppedForeignSource.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    idle_.ArmIn(Idle());
    out_.clear();
    AppendSource(from, &out_);
    out_.insert(out_.end(), buf.begin(), buf.begin() + n);
    assoc_->SendDatagram(flow_, out_);
  }
}

std::chrono::milliseconds UdpFlow::Idle() const {
  // onlyDns_ starts true, hence the sentAny_ test: a flow that has sent nothing gets the full idle
  // time. The minimum keeps the DNS case from lengthening it: idle 5 s and dnsIdle 10 s give 5 s.
  return sentAny_ && onlyDns_ ? std::min(settings_.dnsIdle, settings_.idle) : settings_.idle;
}

void UdpFlow::OnReadable() {
  uint8_t buf[256];
  // Bytes on the control stream carry no meaning here; they are read and discarded, and just its
  // end matters.
  while (control_ && control_->Read(buf) > 0) {
  }
  if (control_ && control_->PeerEnded()) End("the gateway ended the flow");
}

void UdpFlow::OnSessionError(const ErrorPtr& err) { End(err->Text()); }

void UdpFlow::End(const std::string& why) {
  if (ended_) return;
  // Set before any teardown, so a call that comes back into End during the steps below returns at
  // once.
  ended_ = true;
  idle_.Cancel();
  if (watching_) {
    // Unwatching needs the descriptor, so it comes before the socket is closed.
    loop_->Unwatch(sock_.get());
    watching_ = false;
    assoc_->ClearFlowHandler(flow_);
    SharedUdpCounters().flowsOpen.fetch_sub(1, std::memory_order_relaxed);
  }
  sock_.reset();
  SharedUdpCounters().droppedUnresolved.fetch_add(waitingCount_, std::memory_order_relaxed);
  waiting_.clear();
  waitingCount_ = 0;
  if (control_) {
    // The handler is detached first, so resetting the stream cannot call back into this flow.
    control_->SetHandler(nullptr);
    control_->Reset();
    control_.reset();
  }
  // The queued call owns the callback and the reason and does not capture this, so it can still
  // run after the flow is destroyed.
  if (onEnd_) loop_->QueueInLoop([f = std::move(onEnd_), why] { f(why); });
}

}  // namespace vantrel::bridge
