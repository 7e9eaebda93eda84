#include "gateway/client.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "gateway/udp_relay.h"
#include "session/source_limits.h"

namespace vantrel {
namespace {

// The longest negotiation is 2 + 255 + 4 + 1 + 255 + 2 bytes; a read takes a little more so that
// data pipelined behind the request comes along.
constexpr size_t kReadChunk = 4096;

ErrorPtr Prefixed(const char* prefix, const ErrorPtr& cause) {
  return Error::New(prefix + cause->Text());
}

// What the relay makes of a response rewrite's word.
Relay::Filtered ToRelay(HttpResponseHeads::Result r) {
  switch (r) {
    case HttpResponseHeads::Result::kMore:
      return Relay::Filtered::kMore;
    case HttpResponseHeads::Result::kPassRest:
      return Relay::Filtered::kPassRest;
    case HttpResponseHeads::Result::kDone:
      break;
  }
  return Relay::Filtered::kDone;
}

// `a` with its port set to `port`.
SockAddr WithPort(SockAddr a, uint16_t port) {
  if (a.Family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(a.Get())->sin_port = htons(port);
  } else if (a.Family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(a.Get())->sin6_port = htons(port);
  }
  return a;
}

}  // namespace

Client::Client(EventLoop* loop, UniqueFd fd, Resolver* resolver, std::function<void(Client*)> onEnd,
               std::chrono::milliseconds timeout, CarryOptions carry)
    : loop_(loop),
      fd_(std::move(fd)),
      onEnd_(std::move(onEnd)),
      timeout_(timeout),
      carry_(std::move(carry)),
      carrier_(MakeCarrier(loop, resolver, carry_)),
      timer_(loop, [this] { OnDeadline(); }),
      neg_(carrier_->CarriesIPv6(), carrier_->CarriesUdp()) {}

Client::~Client() {
  if (Watching()) loop_->Unwatch(fd_.get());
}

void Client::Enter(State next) {
  const State was = state_;
  if (was == next || was == State::kDone) return;  // the end is final
  state_ = next;
  switch (next) {
    case State::kNew:
      break;
    case State::kRequest:
    case State::kIdle:
      // The first bytes of a kept connection's next request: its deadline runs on.
      if (was == State::kIdle) return;
      // A new request, on a fresh connection or on one handed back (whose relay unwatched it).
      if (!loop_->Watch(fd_.get(), EPOLLIN, this)) {
        Enter(State::kDone);
        return;
      }
      timer_.ArmIn(timeout_);
      return;
    case State::kOpening:
      // The deadline bounds the client's request, which is over. Left armed, it would fire during
      // a slow lookup, hand the finished request back and dial the target a second time. Nothing
      // more is read until the relay starts: what follows the request is the stream. Not watched
      // at all meanwhile: a reset would be reported on every turn whatever the interest, and
      // each report would hand the finished request back again.
      timer_.Cancel();
      loop_->Unwatch(fd_.get());
      return;
    case State::kRelaying:
    case State::kUdp:
      return;  // the socket is the relay's
    case State::kAnswering:
      if (was == State::kRequest) {
        loop_->Modify(fd_.get(), EPOLLIN, this);
      } else if (!loop_->Watch(fd_.get(), EPOLLIN, this)) {
        Enter(State::kDone);
        return;
      }
      timer_.ArmIn(kHttpCloseLinger);
      return;
    case State::kDone: {
      timer_.Cancel();
      carrier_->Cancel();
      loop_->Unwatch(fd_.get());  // no effect when not watched
      // A kept connection outlived its relays, which logged only their streams' ends.
      const bool kept = kept_ && fd_.Valid();
      fd_.reset();
      if (kept) Logf("TCP connection closed\n");
      if (onEnd_ && ending_.empty()) loop_->QueueInLoop([f = std::move(onEnd_), this] { f(this); });
      return;
    }
  }
}

void Client::Start() { Enter(State::kRequest); }

void Client::Stop() {
  if (state_ == State::kUdp) {
    udpRelay_->Stop();
    return;
  }
  for (const std::unique_ptr<Relay>& r : ending_) r->Stop();
  if (state_ == State::kRelaying) {
    relay_->Stop();
    return;
  }
  Finish();
}

void Client::OnEvents(uint32_t events) {
  switch (state_) {
    case State::kAnswering:
      DrainAndClose();
      return;
    case State::kRequest:
    case State::kIdle:
      if ((events & EPOLLOUT) && !SendNow({})) return;
      if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ReadSome();
      return;
    default:
      return;  // not watched
  }
}

void Client::ReadSome() {
  uint8_t buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      if (state_ == State::kIdle) Enter(State::kRequest);  // the next request has begun
      in_.insert(in_.end(), buf, buf + n);
      if (protocol_ == Protocol::kUndecided) {
        protocol_ = StartsHttpRequest(in_[0]) ? Protocol::kHttp : Protocol::kSocks5;
      }
      if (protocol_ == Protocol::kHttp) {
        ReadHttp();
        return;
      }
      Socks5Negotiation::Step step = neg_.Feed(in_);
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(step.consumed));
      Handle(step);
      return;
    }
    if (n == 0) {
      if (state_ == State::kIdle) {
        Finish();  // a kept connection closed between requests, as it may
      } else if (protocol_ == Protocol::kHttp) {
        HttpEnded(Error::Wrap(errEOF()));
      } else {
        Handle(neg_.End(Error::Wrap(errEOF())));
      }
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (state_ == State::kIdle) {
      Finish();
    } else if (protocol_ == Protocol::kHttp) {
      HttpEnded(Error::FromErrno("read", errno));
    } else {
      Handle(neg_.End(Error::FromErrno("read", errno)));
    }
    return;
  }
}

void Client::Handle(const Socks5Negotiation::Step& step) {
  if (state_ == State::kDone) return;
  if (!step.send.empty() && !SendNow(step.send)) return;
  switch (step.state) {
    case Socks5Negotiation::Step::State::kNeedMore:
      return;
    case Socks5Negotiation::Step::State::kFailed:
      Fail(step.error->Text());
      return;
    case Socks5Negotiation::Step::State::kConnect:
      Connect(step.target);
      return;
    case Socks5Negotiation::Step::State::kUdpAssociate:
      UdpAssociate(step.target);
      return;
  }
}

bool Client::SendNow(std::span<const uint8_t> bytes) {
  unsent_.insert(unsent_.end(), bytes.begin(), bytes.end());
  while (!unsent_.empty()) {
    ssize_t n = ::send(fd_.get(), unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      unsent_.erase(unsent_.begin(), unsent_.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Fail("Auth error: " + Prefixed("Write rsp: ", Error::FromErrno("write", errno))->Text());
    return false;
  }
  loop_->Modify(fd_.get(), unsent_.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT, this);
  return true;
}

void Client::Connect(const std::string& target) {
  Enter(State::kOpening);
  // Only a SOCKS5 client takes its success reply before the exit's.
  const bool fastOpen = carry_.fastOpen && protocol_ == Protocol::kSocks5;
  carrier_->Open(target, &in_, fastOpen, [this](Carried c) { Opened(std::move(c)); });
}

void Client::Opened(Carried c) {
  if (c.conduit) {
    StartRelay(std::move(c.conduit), SuccessReply(c.behind));
    return;
  }
  if (protocol_ == Protocol::kHttp) {
    HttpRefuse(HttpStatusForReply(c.code), "Connection error:  " + c.why, c.why);
    return;
  }
  if (c.answer) SendReply(c.code);
  Fail("Connection error:  " + c.why);
}

void Client::UdpAssociate(const std::string& from) {
  Enter(State::kOpening);
  udpFrom_ = from;
  carrier_->OpenFlow([this](Carried c) {
    if (!c.conduit) {
      SendReply(c.code);
      Fail("Connection error:  " + c.why);
      return;
    }
    StartUdp(std::move(c));
  });
}

void Client::StartUdp(Carried c) {
  Enter(State::kUdp);
  // Datagrams come from the address the request named, or else from the client's own; a port
  // not named is learnt from the first datagram.
  SockAddr client;
  if (!SockAddr::ParseNumeric(udpFrom_, &client) || AddressOf(client) == AddressOf(SockAddr())) {
    const uint16_t port = client.Empty() ? 0 : client.Port();
    client = WithPort(SockAddr::OfSocket(fd_.get(), true).Unmapped(), port);
  }
  udpRelay_ = std::make_unique<UdpRelay>(
      loop_, std::move(c.conduit), c.assoc, c.flow, client,
      [this, alive = lifeline_.Watch()](const std::string& why) {
        if (!alive.Alive()) return;
        Logf("UDP associate on %s ended: %s\n", udpRelay_->Addr().ToString().c_str(),
             why.c_str());
        Finish();
      });
  if (ErrorPtr err = udpRelay_->Bind()) {
    SendReply(kReplyGeneralFailure);
    Fail("Connection error:  UDP associate: " + err->Text());
    return;
  }
  // The reply names the relay's socket; ten bytes on a fresh connection go whole unless the
  // client has gone, which the relay then finds.
  const SockAddr& at = udpRelay_->Addr();
  std::vector<uint8_t> reply = unsent_;
  unsent_.clear();
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(at.Get());
  const uint8_t* ip = reinterpret_cast<const uint8_t*>(&in4->sin_addr);
  const uint8_t ok[10] = {0x05, 0x00, 0x00, 0x01, ip[0], ip[1], ip[2], ip[3],
                          static_cast<uint8_t>(at.Port() >> 8), static_cast<uint8_t>(at.Port())};
  reply.insert(reply.end(), ok, ok + sizeof ok);
  (void)!::send(fd_.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  Logf("UDP associate on %s for %s via %s\n", at.ToString().c_str(),
       client.ToString().c_str(), c.exit.Unmapped().ToString().c_str());
  udpRelay_->Start(std::move(fd_));
}

void Client::SendReply(uint8_t code) {
  std::vector<uint8_t> reply = unsent_;
  reply.insert(reply.end(), kSocks5SuccessReply.begin(), kSocks5SuccessReply.end());
  reply[unsent_.size() + 1] = code;
  unsent_.clear();
  // The client is about to be closed: a reply the socket does not take at once is not waited for.
  (void)!::send(fd_.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Client::StartRelay(std::unique_ptr<Conduit> session, std::vector<uint8_t> toClient) {
  // The reply is a few bytes on a fresh connection: the socket takes it whole unless the client
  // has gone, and whatever it does not take the relay writes first.
  std::vector<uint8_t> reply = unsent_;
  reply.insert(reply.end(), toClient.begin(), toClient.end());
  unsent_.clear();
  size_t sent = 0;
  while (sent < reply.size()) {
    ssize_t n = ::send(fd_.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    session->Close();
    Fail("Connection error:  " + Prefixed("Write rsp: ", Error::FromErrno("write", errno))->Text());
    return;
  }
  Enter(State::kRelaying);
  // The relay's callbacks come on later turns, when the client may be gone.
  relay_ = std::make_unique<Relay>(loop_, std::move(fd_), std::move(session),
                                   [this, alive = lifeline_.Watch()](Relay* r) {
                                     if (alive.Alive()) RelayEnded(r);
                                   });
  if (responseHeads_) {
    relay_->SetDownFilter(
        [heads = responseHeads_](std::span<const uint8_t> in, std::vector<uint8_t>* out) {
          return ToRelay(heads->Feed(in, out));
        });
  }
  if (exchange_) {
    relay_->SetUpFilter(
        [x = exchange_](std::span<const uint8_t> in, bool* last) { return x->Up(in, last); });
    relay_->SetDownFilter([x = exchange_](std::span<const uint8_t> in, std::vector<uint8_t>* out) {
      return ToRelay(x->Down(in, out));
    });
    relay_->SetHandBack([this, alive = lifeline_.Watch()](UniqueFd fd, std::vector<uint8_t> held) {
      if (alive.Alive()) NextHttpRequest(std::move(fd), std::move(held));
    });
  }
  relay_->Start(in_, std::span<const uint8_t>(reply).subspan(sent));
  in_.clear();
  in_.shrink_to_fit();
}

std::vector<uint8_t> Client::SuccessReply(std::span<const uint8_t> behind) {
  std::vector<uint8_t> out;
  if (exchange_) {
    // An origin speaks only once asked; should it have, a response whole already ends by close.
    exchange_->Down(behind, &out);
    return out;
  }
  if (responseHeads_) {
    responseHeads_->Feed(behind, &out);
    return out;
  }
  if (protocol_ == Protocol::kHttp) {
    out.assign(kHttpConnectEstablished.begin(), kHttpConnectEstablished.end());
  } else {
    out.assign(kSocks5SuccessReply.begin(), kSocks5SuccessReply.end());
  }
  out.insert(out.end(), behind.begin(), behind.end());
  return out;
}

void Client::OnDeadline() {
  switch (state_) {
    case State::kAnswering:
    case State::kIdle:
      Finish();
      return;
    case State::kRequest:
      if (protocol_ == Protocol::kHttp) {
        HttpEnded(Error::Wrap(errTimedOut()));
      } else {
        Handle(neg_.End(Error::Wrap(errTimedOut())));
      }
      return;
    default:
      return;  // not armed
  }
}

void Client::Fail(const std::string& line) {
  Logf("%s\n", line.c_str());
  Finish();
}

void Client::RelayEnded(Relay* r) {
  if (r == relay_.get()) {
    Finish();
    return;
  }
  std::erase_if(ending_, [r](const std::unique_ptr<Relay>& e) { return e.get() == r; });
  if (state_ == State::kDone && ending_.empty() && onEnd_) {
    loop_->QueueInLoop([f = std::move(onEnd_), this] { f(this); });
  }
}

void ClientSet::StopAll() {
  std::vector<std::shared_ptr<Client>> all;
  for (auto& [raw, c] : clients_) all.push_back(c);
  for (auto& c : all) c->Stop();
}

}  // namespace vantrel
