#include "socks5/client.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/log.h"
#include "relay/tunnel_request.h"
#include "session/session.h"
#include "session/tuning.h"
#include "socks5/via_path.h"

namespace vantrel {
namespace {

// The longest negotiation is 2 + 255 + 4 + 1 + 255 + 2 bytes; a read takes a little more so that
// data pipelined behind the request comes along.
constexpr size_t kReadChunk = 4096;

ErrorPtr Prefixed(const char* prefix, const ErrorPtr& cause) {
  return Error::New(prefix + cause->text());
}

// A bridge of another release: what a person has to do about it.
std::string OtherFramingVersion(uint8_t theirs) {
  return "the bridge speaks tunnel framing version " + std::to_string(theirs) +
         " and this gateway " + std::to_string(kTunnelVersion) +
         ": run the same release at both ends";
}

}  // namespace

// Tunnel mode: the stream to the bridge until its reply has come, which this collects.
class Client::TunnelWait final : public SessionHandler {
 public:
  TunnelWait(Client* c, std::unique_ptr<Conduit> s)
      : client_(c),
        session_(std::move(s)),
        timer_(c->loop_, [this, c] { c->tunnelReplied(kReplyGeneralFailure, silence()); }) {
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
  std::vector<uint8_t>& got() { return got_; }

  void OnReadable() override {
    uint8_t buf[4096];
    while (size_t n = session_->Read(buf)) got_.insert(got_.end(), buf, buf + n);
    if (got_.size() < kTunnelReplyLen) {
      if (session_->PeerEnded()) {
        client_->tunnelReplied(kReplyGeneralFailure,
                               "the bridge closed the stream without an answer");
      }
      return;
    }
    if (got_[0] != kTunnelVersion) {
      client_->tunnelReplied(kReplyGeneralFailure, OtherFramingVersion(got_[0]));
      return;
    }
    client_->tunnelReplied(got_[1], "");  // may destroy this
  }
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr& err) override {
    client_->tunnelReplied(kReplyGeneralFailure, err->text());
  }

 private:
  // What to check when the bridge has not answered in time: a bridge never heard from has
  // another key, another time or a port that cannot be reached; one that acknowledged the
  // request is there, and slow.
  std::string silence() const {
    const SockAddr& bridge = client_->carry_.via;
    if (!session_->HeardPeer()) return NoReplyFromBridge(bridge);
    return "the bridge at " + bridge.Unmapped().ToString() + " did not answer the request in time";
  }

  Client* const client_;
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
      timer_(loop, [this] { onDeadline(); }),
      neg_(!carry_.via.empty()) {}

Client::~Client() {
  if (watching_) loop_->Unwatch(fd_.get());
}

void Client::Start() {
  if (!loop_->Watch(fd_.get(), EPOLLIN, this)) {
    finish();
    return;
  }
  watching_ = true;
  timer_.ArmIn(timeout_);
}

void Client::Stop() {
  if (relay_) {
    relay_->Stop();
    return;
  }
  finish();
}

void Client::OnEvents(uint32_t events) {
  if (done_ || relay_) return;
  if (closing_) {
    drainAndClose();
    return;
  }
  if (events & EPOLLOUT) {
    if (!sendNow({})) return;
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readSome();
}

void Client::readSome() {
  uint8_t buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      in_.insert(in_.end(), buf, buf + n);
      if (protocol_ == Protocol::kUndecided) {
        protocol_ = StartsHttpRequest(in_[0]) ? Protocol::kHttp : Protocol::kSocks5;
      }
      if (protocol_ == Protocol::kHttp) {
        readHttp();
        return;
      }
      Socks5Negotiation::Step step = neg_.Feed(in_);
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(step.consumed));
      handle(step);
      return;
    }
    if (n == 0) {
      if (protocol_ == Protocol::kHttp) {
        httpEnded(Error::Wrap(errEOF()));
      } else {
        handle(neg_.End(Error::Wrap(errEOF())));
      }
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (protocol_ == Protocol::kHttp) {
      httpEnded(Error::FromErrno("read", errno));
    } else {
      handle(neg_.End(Error::FromErrno("read", errno)));
    }
    return;
  }
}

void Client::handle(const Socks5Negotiation::Step& step) {
  if (done_) return;
  if (!step.send.empty() && !sendNow(step.send)) return;
  switch (step.state) {
    case Socks5Negotiation::Step::State::kNeedMore:
      return;
    case Socks5Negotiation::Step::State::kFailed:
      fail(step.error->text());
      return;
    case Socks5Negotiation::Step::State::kConnect:
      connect(step.target);
      return;
  }
}

bool Client::sendNow(std::span<const uint8_t> bytes) {
  unsent_.insert(unsent_.end(), bytes.begin(), bytes.end());
  while (!unsent_.empty()) {
    ssize_t n = ::send(fd_.get(), unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      unsent_.erase(unsent_.begin(), unsent_.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    fail("Auth error: " + Prefixed("Write rsp: ", Error::FromErrno("write", errno))->text());
    return false;
  }
  loop_->Modify(fd_.get(), unsent_.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT, this);
  return true;
}

void Client::connect(const std::string& target) {
  // The deadline bounds the client's negotiation, which is over. Left armed, it would fire during
  // a slow lookup, hand the finished request back and dial the target a second time.
  timer_.Cancel();
  // Nothing more is read until the relay starts: what follows the request is the stream. Not
  // watched at all meanwhile: a reset would be reported on every turn whatever the interest, and
  // each report would hand the finished request back again.
  loop_->Unwatch(fd_.get());
  watching_ = false;
  if (!carry_.via.empty()) {
    dialVia(target);
    return;
  }
  std::weak_ptr<Client> self = weak_from_this();
  resolver_->Resolve(target, SOCK_DGRAM, loop_, [self, target](ErrorPtr err, SockAddr addr) {
    if (auto c = self.lock()) c->dialed(target, std::move(err), addr);
  });
}

ErrorPtr Client::dialSession(const SockAddr& addr, std::unique_ptr<Session>* out) {
  CoreOptions opts;
  if (carry_.key) opts.aead = std::make_unique<PacketAead>(PacketAead::Dial(*carry_.key, WallClockMs()));
  if (ErrorPtr err = Session::Dial(loop_, addr, std::move(opts), out)) return err;
  ApplyRelayTuning(**out, carry_.tuning);
  (*out)->SetLiveness(carry_.liveness);
  return nullptr;
}

void Client::dialed(const std::string& target, ErrorPtr err, const SockAddr& addr) {
  if (done_) return;
  std::unique_ptr<Session> session;
  if (!err) err = dialSession(addr, &session);
  if (err) {
    const std::string why = Prefixed("Dial dst: ", err)->text();
    if (protocol_ == Protocol::kHttp) {
      httpRefuse(HttpStatusForReply(kReplyGeneralFailure), "Connection error:  " + why, why);
      return;
    }
    fail("Connection error:  " + why);
    return;
  }
  Logf("Connected to: %s (UDP)\n", target.c_str());
  relay(std::move(session), successReply({}));
}

void Client::dialVia(const std::string& target) {
  TunnelDestination d;
  std::unique_ptr<Stream> stream;
  ErrorPtr err;
  if (!TunnelDestinationOf(target, &d)) {
    err = Error::New("Invalid target: " + target);
  } else {
    err = carry_.path->Open(&stream);
  }
  if (err) {
    const std::string why = Prefixed("Dial bridge: ", err)->text();
    if (protocol_ == Protocol::kHttp) {
      httpRefuse(HttpStatusForReply(kReplyGeneralFailure), "Connection error:  " + why, why);
      return;
    }
    SendReply(kReplyGeneralFailure);
    fail("Connection error:  " + why);
    return;
  }
  target_ = target;
  std::vector<uint8_t> request = EncodeTunnelRequest(d);
  if (carry_.fastOpen && protocol_ == Protocol::kSocks5) {
    // The client's first bytes go in the same datagrams as the request.
    request.insert(request.end(), in_.begin(), in_.end());
    in_.clear();
    stream->Write(request);
    relayAhead(std::move(stream));
    return;
  }
  stream->Write(request);
  tunnel_ = std::make_unique<TunnelWait>(this, std::move(stream));
}

void Client::relayAhead(std::unique_ptr<Conduit> conduit) {
  Logf("Connected to: %s via %s (fast open)\n", target_.c_str(),
       carry_.via.Unmapped().ToString().c_str());
  std::weak_ptr<Client> self = weak_from_this();
  relay(std::move(conduit), successReply({}), [self](uint8_t code, const char* why) {
    auto c = self.lock();
    if (!c) return;
    Logf("Connection error:  %s: %s\n", c->target_.c_str(),
         why ? why : (std::string(ReplyText(code)) + " (the bridge's answer)").c_str());
  });
}

void Client::tunnelReplied(uint8_t code, std::string why) {
  if (done_ || !tunnel_) return;
  // Not destroyed here: this runs inside the wait's own callbacks. It goes on a later turn, with
  // its session unless the relay has taken it.
  std::shared_ptr<TunnelWait> wait(std::move(tunnel_));
  loop_->QueueInLoop([wait] {});
  if (code == kReplySucceeded && why.empty()) {
    // Bytes the target sent at once (a server that speaks first) came right behind the reply.
    std::vector<uint8_t> toClient =
        successReply(std::span<const uint8_t>(wait->got()).subspan(kTunnelReplyLen));
    Logf("Connected to: %s via %s\n", target_.c_str(), carry_.via.Unmapped().ToString().c_str());
    relay(wait->TakeSession(), std::move(toClient));
    return;
  }
  if (why.empty()) why = std::string(ReplyText(code)) + " (the bridge's answer)";
  if (protocol_ == Protocol::kHttp) {
    httpRefuse(HttpStatusForReply(code), "Connection error:  " + target_ + ": " + why,
               target_ + ": " + why);
    return;
  }
  SendReply(code);
  fail("Connection error:  " + target_ + ": " + why);
}

void Client::SendReply(uint8_t code) {
  std::vector<uint8_t> reply = unsent_;
  reply.insert(reply.end(), kSocks5SuccessReply.begin(), kSocks5SuccessReply.end());
  reply[unsent_.size() + 1] = code;
  unsent_.clear();
  // The client is about to be closed: a reply the socket does not take at once is not waited for.
  (void)!::send(fd_.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Client::relay(std::unique_ptr<Conduit> session, std::vector<uint8_t> toClient,
                   Relay::Refused onRefused) {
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
    fail("Connection error:  " + Prefixed("Write rsp: ", Error::FromErrno("write", errno))->text());
    return;
  }
  std::weak_ptr<Client> self = weak_from_this();
  relay_ = std::make_unique<Relay>(loop_, std::move(fd_), std::move(session), [self](Relay*) {
    if (auto c = self.lock()) c->finish();
  });
  if (onRefused) relay_->AwaitTunnelReply(std::move(onRefused));
  if (responseHeads_) {
    relay_->SetDownFilter(
        [heads = responseHeads_](std::span<const uint8_t> in, std::vector<uint8_t>* out) {
          return heads->Feed(in, out);
        });
  }
  relay_->Start(in_, std::span<const uint8_t>(reply).subspan(sent));
  in_.clear();
  in_.shrink_to_fit();
}

std::vector<uint8_t> Client::successReply(std::span<const uint8_t> behind) {
  std::vector<uint8_t> out;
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

void Client::onDeadline() {
  if (closing_) {
    finish();
  } else if (protocol_ == Protocol::kHttp) {
    httpEnded(Error::Wrap(errTimedOut()));
  } else {
    handle(neg_.End(Error::Wrap(errTimedOut())));
  }
}

void Client::fail(const std::string& line) {
  Logf("%s\n", line.c_str());
  finish();
}

void Client::finish() {
  if (done_) return;
  done_ = true;
  timer_.Cancel();
  if (watching_) {
    loop_->Unwatch(fd_.get());
    watching_ = false;
  }
  fd_.reset();
  if (onEnd_) loop_->QueueInLoop([f = std::move(onEnd_), this] { f(this); });
}

void ClientSet::StopAll() {
  std::vector<std::shared_ptr<Client>> all;
  for (auto& [raw, c] : clients_) all.push_back(c);
  for (auto& c : all) c->Stop();
}

}  // namespace vantrel
