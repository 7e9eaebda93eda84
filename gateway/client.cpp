#include "gateway/client.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/log.h"
#include "tunnel/tunnel_request.h"
#include "session/session.h"
#include "session/tuning.h"
#include "gateway/udp_relay.h"
#include "session/source_limits.h"
#include "tunnel/fast_open.h"
#include "tunnel/via_path.h"

namespace vantrel {
namespace {

// The longest negotiation is 2 + 255 + 4 + 1 + 255 + 2 bytes; a read takes a little more so that
// data pipelined behind the request comes along.
constexpr size_t kReadChunk = 4096;

ErrorPtr Prefixed(const char* prefix, const ErrorPtr& cause) {
  return Error::New(prefix + cause->Text());
}

// A bridge of another release: what a person has to do about it.
std::string OtherFramingVersion(uint8_t theirs, uint8_t ours) {
  return "the bridge speaks tunnel framing version " + std::to_string(theirs) +
         " and this gateway " + std::to_string(ours) + ": run the same release at both ends";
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

// Tunnel mode: the stream to the bridge until its reply has come, which this collects.
class Client::TunnelWait final : public SessionHandler {
 public:
  // `version`: the framing the reply must come in (the request's).
  TunnelWait(Client* c, std::unique_ptr<Conduit> s, uint8_t version = kTunnelVersion)
      : client_(c),
        version_(version),
        session_(std::move(s)),
        timer_(c->loop_, [this, c] { c->TunnelReplied(kReplyGeneralFailure, Silence()); }) {
    session_->SetHandler(this);
    timer_.ArmIn(c->carry_.replyTimeout);
  }
  ~TunnelWait() override {
    if (session_) session_->Close();
  }
  std::unique_ptr<Conduit> TakeSession() {
    session_->SetHandler(nullptr);
    return std::move(session_);
  }
  // The reply is in (or the wait failed): the deadline, maybe due in this very turn, is off.
  void Answered() { timer_.Cancel(); }
  std::vector<uint8_t>& Got() { return got_; }

  void OnReadable() override {
    uint8_t buf[4096];
    while (size_t n = session_->Read(buf)) got_.insert(got_.end(), buf, buf + n);
    if (got_.size() < kTunnelReplyLen) {
      if (session_->PeerEnded()) {
        client_->TunnelReplied(kReplyGeneralFailure,
                               "the bridge closed the stream without an answer");
      }
      return;
    }
    if (got_[0] != version_) {
      client_->TunnelReplied(kReplyGeneralFailure, OtherFramingVersion(got_[0], version_));
      return;
    }
    client_->TunnelReplied(got_[1], "");  // may destroy this
  }
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr& err) override {
    client_->TunnelReplied(kReplyGeneralFailure, err->Text());
  }

 private:
  // What to check when the bridge has not answered in time: a bridge never heard from has
  // another key, another time or a port that cannot be reached; one that acknowledged the
  // request is there, and slow.
  std::string Silence() const {
    const SockAddr& bridge = client_->exit_;
    if (!session_->HeardPeer()) return NoReplyFromBridge(bridge);
    return "the bridge at " + bridge.Unmapped().ToString() + " did not answer the request in time";
  }

  Client* const client_;
  const uint8_t version_;
  std::unique_ptr<Conduit> session_;
  Timer timer_;
  std::vector<uint8_t> got_;  // the reply and what followed it
};

Client::Client(EventLoop* loop, UniqueFd fd, Resolver* resolver, std::function<void(Client*)> onEnd,
               std::chrono::milliseconds timeout, CarryOptions carry)
    : loop_(loop),
      fd_(std::move(fd)),
      resolver_(resolver),
      onEnd_(std::move(onEnd)),
      timeout_(timeout),
      carry_(std::move(carry)),
      timer_(loop, [this] { OnDeadline(); }),
      neg_(!carry_.via.Empty(), !carry_.via.Empty()) {}

Client::~Client() {
  if (watching_) loop_->Unwatch(fd_.get());
}

void Client::Start() {
  if (!loop_->Watch(fd_.get(), EPOLLIN, this)) {
    Finish();
    return;
  }
  watching_ = true;
  timer_.ArmIn(timeout_);
}

void Client::Stop() {
  if (udpRelay_) {
    udpRelay_->Stop();
    return;
  }
  for (const std::unique_ptr<Relay>& r : ending_) r->Stop();
  if (relay_) {
    relay_->Stop();
    return;
  }
  Finish();
}

void Client::OnEvents(uint32_t events) {
  if (done_ || relay_) return;
  if (closing_) {
    DrainAndClose();
    return;
  }
  if (events & EPOLLOUT) {
    if (!SendNow({})) return;
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ReadSome();
}

void Client::ReadSome() {
  uint8_t buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      between_ = false;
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
      if (between_) {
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
    if (between_) {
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
  if (done_) return;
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
  // The deadline bounds the client's negotiation, which is over. Left armed, it would fire during
  // a slow lookup, hand the finished request back and dial the target a second time.
  timer_.Cancel();
  // Nothing more is read until the relay starts: what follows the request is the stream. Not
  // watched at all meanwhile: a reset would be reported on every turn whatever the interest, and
  // each report would hand the finished request back again.
  loop_->Unwatch(fd_.get());
  watching_ = false;
  if (!carry_.via.Empty()) {
    DialVia(target);
    return;
  }
  std::weak_ptr<Client> self = weak_from_this();
  resolver_->Resolve(target, SOCK_DGRAM, loop_, [self, target](ErrorPtr err, SockAddr addr) {
    if (auto c = self.lock()) c->Dialed(target, std::move(err), addr);
  });
}

ErrorPtr Client::DialSession(const SockAddr& addr, std::unique_ptr<Session>* out) {
  CoreOptions opts;
  if (carry_.key) opts.aead = std::make_unique<PacketAead>(PacketAead::Dial(*carry_.key, WallClockMs()));
  if (ErrorPtr err = Session::Dial(loop_, addr, std::move(opts), out)) return err;
  ApplyRelayTuning(**out, carry_.tuning);
  (*out)->SetLiveness(carry_.liveness);
  return nullptr;
}

void Client::Dialed(const std::string& target, ErrorPtr err, const SockAddr& addr) {
  if (done_) return;
  std::unique_ptr<Session> session;
  if (!err) err = DialSession(addr, &session);
  if (err) {
    const std::string why = Prefixed("Dial dst: ", err)->Text();
    if (protocol_ == Protocol::kHttp) {
      HttpRefuse(HttpStatusForReply(kReplyGeneralFailure), "Connection error:  " + why, why);
      return;
    }
    Fail("Connection error:  " + why);
    return;
  }
  Logf("Connected to: %s (UDP)\n", target.c_str());
  StartRelay(std::move(session), SuccessReply({}));
}

void Client::DialVia(const std::string& target) {
  TunnelDestination d;
  std::unique_ptr<Stream> stream;
  ErrorPtr err;
  if (!TunnelDestinationOf(target, &d)) {
    err = Error::New("Invalid target: " + target);
  } else {
    err = carry_.path->Open(&stream);
  }
  if (err) {
    const std::string why = Prefixed("Dial bridge: ", err)->Text();
    if (protocol_ == Protocol::kHttp) {
      HttpRefuse(HttpStatusForReply(kReplyGeneralFailure), "Connection error:  " + why, why);
      return;
    }
    SendReply(kReplyGeneralFailure);
    Fail("Connection error:  " + why);
    return;
  }
  target_ = target;
  exit_ = stream->RemoteAddr();
  std::vector<uint8_t> request = EncodeTunnelRequest(d);
  if (carry_.fastOpen && protocol_ == Protocol::kSocks5) {
    // The client's first bytes go in the same datagrams as the request.
    request.insert(request.end(), in_.begin(), in_.end());
    in_.clear();
    stream->Write(request);
    RelayAhead(std::move(stream));
    return;
  }
  stream->Write(request);
  tunnel_ = std::make_unique<TunnelWait>(this, std::move(stream));
}

void Client::RelayAhead(std::unique_ptr<Conduit> conduit) {
  Logf("Connected to: %s via %s (fast open)\n", target_.c_str(),
       exit_.Unmapped().ToString().c_str());
  std::weak_ptr<Client> self = weak_from_this();
  auto stream = std::make_unique<FastOpenStream>(
      std::move(conduit), [self](uint8_t code, const char* why) {
        auto c = self.lock();
        if (!c) return;
        Logf("Connection error:  %s: %s\n", c->target_.c_str(),
             why ? why : (std::string(ReplyText(code)) + " (the bridge's answer)").c_str());
      });
  StartRelay(std::move(stream), SuccessReply({}));
}

void Client::TunnelReplied(uint8_t code, std::string why) {
  if (done_ || !tunnel_) return;
  // Not destroyed here: this runs inside the wait's own callbacks. It goes on a later turn, with
  // its session unless the relay has taken it.
  std::shared_ptr<TunnelWait> wait(std::move(tunnel_));
  wait->Answered();
  loop_->QueueInLoop([wait] {});
  if (udpFlow_ != 0 && code == kReplySucceeded && why.empty()) {
    StartUdp(wait->TakeSession());
    return;
  }
  if (code == kReplySucceeded && why.empty()) {
    // Bytes the target sent at once (a server that speaks first) came right behind the reply.
    std::vector<uint8_t> toClient =
        SuccessReply(std::span<const uint8_t>(wait->Got()).subspan(kTunnelReplyLen));
    Logf("Connected to: %s via %s\n", target_.c_str(), exit_.Unmapped().ToString().c_str());
    StartRelay(wait->TakeSession(), std::move(toClient));
    return;
  }
  if (why.empty()) why = std::string(ReplyText(code)) + " (the bridge's answer)";
  if (protocol_ == Protocol::kHttp) {
    HttpRefuse(HttpStatusForReply(code), "Connection error:  " + target_ + ": " + why,
               target_ + ": " + why);
    return;
  }
  SendReply(code);
  Fail("Connection error:  " + target_ + ": " + why);
}

void Client::UdpAssociate(const std::string& from) {
  timer_.Cancel();
  loop_->Unwatch(fd_.get());
  watching_ = false;
  target_ = "UDP associate";
  udpFrom_ = from;
  std::unique_ptr<Stream> stream;
  if (ErrorPtr err = carry_.path->Open(&stream)) {
    SendReply(kReplyGeneralFailure);
    Fail("Connection error:  " + target_ + ": " + Prefixed("Dial bridge: ", err)->Text());
    return;
  }
  exit_ = stream->RemoteAddr();
  udpFlow_ = stream->Id();
  udpAssoc_ = &stream->GetAssociation();
  const uint8_t request[kTunnelUdpRequestLen] = {kTunnelUdpVersion, kTunnelUdpFlow};
  stream->Write(request);
  tunnel_ = std::make_unique<TunnelWait>(this, std::move(stream), kTunnelUdpVersion);
}

void Client::StartUdp(std::unique_ptr<Conduit> control) {
  // Datagrams come from the address the request named, or else from the client's own; a port
  // not named is learnt from the first datagram.
  SockAddr client;
  if (!SockAddr::ParseNumeric(udpFrom_, &client) || AddressOf(client) == AddressOf(SockAddr())) {
    const uint16_t port = client.Empty() ? 0 : client.Port();
    client = WithPort(SockAddr::OfSocket(fd_.get(), true).Unmapped(), port);
  }
  std::weak_ptr<Client> self = weak_from_this();
  udpRelay_ = std::make_unique<UdpRelay>(loop_, std::move(control), udpAssoc_, udpFlow_, client,
                                         [self](const std::string& why) {
                                           auto c = self.lock();
                                           if (!c) return;
                                           Logf("UDP associate on %s ended: %s\n",
                                                c->udpRelay_->Addr().ToString().c_str(),
                                                why.c_str());
                                           c->Finish();
                                         });
  if (ErrorPtr err = udpRelay_->Bind()) {
    SendReply(kReplyGeneralFailure);
    Fail("Connection error:  " + target_ + ": " + err->Text());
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
       client.ToString().c_str(), exit_.Unmapped().ToString().c_str());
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
  std::weak_ptr<Client> self = weak_from_this();
  relay_ = std::make_unique<Relay>(loop_, std::move(fd_), std::move(session), [self](Relay* r) {
    if (auto c = self.lock()) c->RelayEnded(r);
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
    relay_->SetHandBack([self](UniqueFd fd, std::vector<uint8_t> held) {
      if (auto c = self.lock()) c->NextHttpRequest(std::move(fd), std::move(held));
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
  if (closing_ || between_) {
    Finish();
  } else if (protocol_ == Protocol::kHttp) {
    HttpEnded(Error::Wrap(errTimedOut()));
  } else {
    Handle(neg_.End(Error::Wrap(errTimedOut())));
  }
}

void Client::Fail(const std::string& line) {
  Logf("%s\n", line.c_str());
  Finish();
}

void Client::Finish() {
  if (done_) return;
  done_ = true;
  timer_.Cancel();
  if (watching_) {
    loop_->Unwatch(fd_.get());
    watching_ = false;
  }
  // A kept connection outlived its relays, which logged only their streams' ends.
  const bool kept = kept_ && fd_.Valid();
  fd_.reset();
  if (kept) Logf("TCP connection closed\n");
  if (onEnd_ && ending_.empty()) loop_->QueueInLoop([f = std::move(onEnd_), this] { f(this); });
}

void Client::RelayEnded(Relay* r) {
  if (r == relay_.get()) {
    Finish();
    return;
  }
  std::erase_if(ending_, [r](const std::unique_ptr<Relay>& e) { return e.get() == r; });
  if (done_ && ending_.empty() && onEnd_) {
    loop_->QueueInLoop([f = std::move(onEnd_), this] { f(this); });
  }
}

void ClientSet::StopAll() {
  std::vector<std::shared_ptr<Client>> all;
  for (auto& [raw, c] : clients_) all.push_back(c);
  for (auto& c : all) c->Stop();
}

}  // namespace vantrel
