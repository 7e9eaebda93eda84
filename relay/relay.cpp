#include "relay/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace vantrel {
namespace {

// One chunk per read: the loop's scratch, shared by every relay on it.
constexpr size_t kChunk = 64 * 1024;

std::span<uint8_t> LoopChunk() {
  thread_local std::vector<uint8_t> chunk(kChunk);
  return chunk;
}

// Writes as much of buf as the socket takes now: bytes written, or -1 on a failure that ends the
// connection.
ssize_t WriteSome(int fd, std::span<const uint8_t> buf) {
  for (;;) {
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace

Relay::Relay(EventLoop* loop, UniqueFd tcp, std::unique_ptr<Conduit> conduit,
             std::function<void(Relay*)> onEnd, std::chrono::milliseconds linger)
    : loop_(loop),
      tcp_(std::move(tcp)),
      conduit_(std::move(conduit)),
      onEnd_(std::move(onEnd)),
      linger_(linger),
      lingerTimer_(loop, [this] { End(); }) {
  conduit_->SetHandler(this);
  // Bytes leave the TCP side in the pieces the conduit delivers them in. With Nagle's rule a
  // second small piece would wait for the acknowledgement of the first, which the other end may
  // delay by 40 ms: a reply written as headers then body would stall.
  int one = 1;
  ::setsockopt(tcp_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Relay::~Relay() {
  onEnd_ = nullptr;
  End();
}

void Relay::Start(std::span<const uint8_t> early, std::span<const uint8_t> toTcp) {
  started_ = true;
  pending_.assign(toTcp.begin(), toTcp.end());
  if (!early.empty()) Up(early);
  // Level-triggered: a direction is watched only while it can make progress.
  interest_ = 0;
  if (!loop_->Watch(tcp_.get(), 0, this)) {
    End();
    return;
  }
  watching_ = true;
  if (!FlushPending()) return;
  UpdateInterest();
  PumpDown();
}

void Relay::UpdateInterest() {
  if (ended_ || !watching_) return;
  // Errors and hang-ups are reported whatever the interest; a half-close (EPOLLRDHUP) is not
  // watched, since the read that follows it sees the end of stream anyway.
  uint32_t want = 0;
  if (!tcpEof_) {
    // Past an exchange the TCP side is read into the hold while it has room, or, once the TCP
    // side has been shut, only to see its end.
    if (upLast_ ? tcpShut_ || held_.size() < kHeldLimit : conduit_->Writable()) want |= EPOLLIN;
  }
  if (!pending_.empty()) want |= EPOLLOUT;
  if (want != interest_) {
    interest_ = want;
    loop_->Modify(tcp_.get(), want, this);
  }
}

void Relay::OnEvents(uint32_t events) {
  if (ended_) return;
  if ((events & EPOLLHUP) && !(events & EPOLLERR) && tcpShut_) {
    // A stream's TCP side closed after our end was written to it: the hang-up is the two ends
    // meeting, not a failure, and what it sent before its end is still to be read. A hang-up is
    // reported on every turn, so the socket is no longer watched: it is read as the conduit
    // takes more (OnWritable), and the relay ends once the peer acknowledges our end.
    loop_->Unwatch(tcp_.get());
    watching_ = false;
    PumpUp();
    CheckDrained();
    return;
  }
  if (events & (EPOLLERR | EPOLLHUP)) {
    // EPOLLHUP otherwise: both directions are gone; EPOLLERR: the connection failed (a reset).
    // Either way nothing more can be delivered, even to a relay stuck waiting for the window.
    Fail();
    return;
  }
  if (events & EPOLLOUT) {
    if (!FlushPending()) return;
    PumpDown();
    if (ended_) return;
  }
  if (events & EPOLLIN) PumpUp();
  UpdateInterest();
}

void Relay::OnWritable() {
  if (ended_) return;
  if (handedBack_) {
    CheckDrained();
    return;
  }
  if (!watching_ && started_ && !tcpEof_) PumpUp();  // after a hang-up, see OnEvents
  if (tcpEof_) {
    CheckDrained();
    return;
  }
  UpdateInterest();
}

void Relay::OnSessionError(const ErrorPtr& err) {
  if (ended_) return;
  if (IsError(err, errSessionExpired())) Logf("Session closed: %s\n", err->Text().c_str());
  // A stream that is reset (or whose association ended) resets its TCP side: a client must not
  // take a cut-off response for a whole one.
  if (conduit_->CarriesEnd()) {
    Abort();
    return;
  }
  End();
}

void Relay::PumpUp() {
  std::span<uint8_t> chunk = LoopChunk();
  // Reading stops once the window is full, or the hold past an exchange is; the rest stays in the
  // kernel and holds the client. Bytes that go nowhere (past an exchange whose TCP side has been
  // shut) are read to the end: after a hang-up nothing else will ask for them. While the socket
  // is watched a bound per turn keeps a client that sends on and on from holding the loop.
  const bool dropping = upLast_ && tcpShut_;
  int reads = 0;
  while (!ended_ && !tcpEof_ && !handedBack_) {
    size_t room = chunk.size();
    if (upLast_) {
      if (!tcpShut_) {
        if (held_.size() >= kHeldLimit) break;
        room = std::min(room, kHeldLimit - held_.size());
      }
    } else if (!conduit_->Writable()) {
      break;
    }
    ssize_t n = ::read(tcp_.get(), chunk.data(), room);
    if (n > 0) {
      Up(chunk.first(static_cast<size_t>(n)));
      if (dropping) {
        if (watching_ && ++reads == 16) break;
        continue;
      }
      if (static_cast<size_t>(n) < room) break;
      continue;
    }
    if (n == 0) {
      tcpEof_ = true;
      if (conduit_->CarriesEnd()) {
        // The end crosses as a mark behind the last byte; the other way goes on until the
        // peer's end comes, however long that takes, as over TCP.
        conduit_->EndWrite();
      } else {
        lingerTimer_.ArmIn(linger_);
      }
      CheckExchangeOver();
      CheckPeerEnded();
      CheckDrained();
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) Fail();
    break;
  }
}

void Relay::Up(std::span<const uint8_t> in) {
  if (!upLast_ && upFilter_) {
    bool last = false;
    const size_t take = std::min(upFilter_(in, &last), in.size());
    if (last) {
      upLast_ = true;
      if (take > 0) conduit_->Write(in.first(take));
      in = in.subspan(take);
    }
  }
  if (!upLast_) {
    if (!in.empty()) conduit_->Write(in);
    return;
  }
  // Past the exchange: held for the next one, or, once the TCP side has been shut, for none.
  if (!tcpShut_) held_.insert(held_.end(), in.begin(), in.end());
}

void Relay::CheckDrained() {
  if (ended_) return;
  if (handedBack_) {
    // Both ends crossed: the stream goes quietly.
    if (conduit_->PeerEnded() && conduit_->WaitSnd() == 0) End();
    return;
  }
  if (!tcpEof_ || conduit_->WaitSnd() != 0) return;
  if (conduit_->CarriesEnd() && (!tcpShut_ || !conduit_->PeerEnded())) return;
  End();
}

void Relay::CheckPeerEnded() {
  if (ended_ || tcpShut_ || handedBack_ || !pending_.empty() || !conduit_->CarriesEnd()) return;
  if (downDone_) {
    // Nothing more goes to the TCP side. Its sending half is the next exchange's unless there can
    // be none: the TCP side ended before its exchange did, or the relay is not one of exchanges.
    if (handBack_ && !(tcpEof_ && !upLast_)) return;
    lingerTimer_.ArmIn(linger_);  // for the peer's end, which no longer matters to the TCP side
  } else if (!conduit_->PeerEnded()) {
    return;
  }
  tcpShut_ = true;
  held_.clear();
  held_.shrink_to_fit();
  ::shutdown(tcp_.get(), SHUT_WR);
  CheckDrained();
}

void Relay::CheckExchangeOver() {
  if (ended_ || handedBack_ || !handBack_ || !upLast_ || !downDone_ || tcpShut_ ||
      !pending_.empty()) {
    return;
  }
  handedBack_ = true;
  if (watching_) loop_->Unwatch(tcp_.get());
  watching_ = false;
  UniqueFd tcp = std::move(tcp_);
  HandBack f = std::move(handBack_);
  handBack_ = nullptr;
  // The stream ends quietly once the peer's end has come too; the linger bounds the wait for it.
  conduit_->EndWrite();
  lingerTimer_.ArmIn(linger_);
  std::vector<uint8_t> held = std::move(held_);
  held_.clear();
  CheckDrained();
  f(std::move(tcp), std::move(held));
}

bool Relay::FlushPending() {
  while (pendingOff_ < pending_.size()) {
    ssize_t n = WriteSome(tcp_.get(), std::span<const uint8_t>(pending_).subspan(pendingOff_));
    if (n < 0) {
      Fail();
      return false;
    }
    if (n == 0) return true;
    pendingOff_ += static_cast<size_t>(n);
  }
  pending_.clear();
  pending_.shrink_to_fit();  // an idle relay keeps no buffer
  pendingOff_ = 0;
  return true;
}

void Relay::PumpDown() {
  if (ended_ || !started_ || !pending_.empty()) return;
  std::span<uint8_t> chunk = LoopChunk();
  for (;;) {
    size_t n = conduit_->Read(chunk);
    if (ended_) return;  // the conduit failed as it was read, and its news ended the relay
    if (n == 0) break;
    std::span<const uint8_t> out = chunk.first(n);
    if (downDone_) continue;  // past the conduit's part: dropped
    if (filter_) {
      filtered_.clear();
      switch (filter_(out, &filtered_)) {
        case Filtered::kMore:
          break;
        case Filtered::kPassRest:
          filter_ = nullptr;
          break;
        case Filtered::kDone:
          filter_ = nullptr;
          downDone_ = true;
          break;
      }
      out = filtered_;
    }
    if (out.empty()) continue;
    ssize_t w = WriteSome(tcp_.get(), out);
    if (w < 0) {
      Fail();
      return;
    }
    if (static_cast<size_t>(w) < out.size()) {
      // The client is slower than the conduit: keep the rest and stop reading the conduit until
      // the socket drains (its receive window then closes and holds the peer).
      pending_.assign(out.begin() + w, out.end());
      pendingOff_ = 0;
      break;
    }
  }
  if (!filter_ && filtered_.capacity() > 0) std::vector<uint8_t>().swap(filtered_);
  CheckExchangeOver();
  CheckPeerEnded();
  // A stream past its exchange waits for nothing but the peer's end, which comes this way.
  if (conduit_->CarriesEnd()) CheckDrained();
  UpdateInterest();
}

void Relay::Fail() {
  conduit_->Reset();  // a stream's peer hears it at once; a session just closes
  End();
}

void Relay::Abort() {
  if (ended_ || !tcp_.Valid()) {
    End();
    return;
  }
  // A zero linger makes close() send a reset instead of an orderly end.
  linger lin{1, 0};
  ::setsockopt(tcp_.get(), SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
  End();
}

void Relay::End() {
  if (ended_) return;
  ended_ = true;
  lingerTimer_.Cancel();
  if (tcp_.Valid() && watching_) loop_->Unwatch(tcp_.get());
  watching_ = false;
  conduit_->Close();
  Logf("UDP connection closed\n");
  if (!handedBack_) {
    tcp_.reset();
    Logf("TCP connection closed\n");
  }
  if (onEnd_) {
    // The owner destroys the relay, which must not happen inside its own callback, nor inside the
    // frames that ended it (base/lifeline.h).
    loop_->QueueInLoop([f = std::move(onEnd_), this] { f(this); });
  }
}

}  // namespace vantrel
