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

Relay::Relay(EventLoop* loop, UniqueFd tcp, std::unique_ptr<Session> session,
             std::function<void(Relay*)> onEnd, std::chrono::milliseconds linger)
    : loop_(loop),
      tcp_(std::move(tcp)),
      session_(std::move(session)),
      onEnd_(std::move(onEnd)),
      linger_(linger),
      lingerTimer_(loop, [this] { end(); }) {
  session_->SetHandler(this);
  // Bytes leave the TCP side in the pieces the session delivers them in. With Nagle's rule a
  // second small piece would wait for the acknowledgement of the first, which the other end may
  // delay by 40 ms: a reply written as headers then body would stall.
  int one = 1;
  ::setsockopt(tcp_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Relay::~Relay() {
  onEnd_ = nullptr;
  end();
}

void Relay::Start(std::span<const uint8_t> early, std::span<const uint8_t> toTcp) {
  started_ = true;
  pending_.assign(toTcp.begin(), toTcp.end());
  if (!early.empty()) session_->Write(early);
  // Level-triggered: a direction is watched only while it can make progress.
  interest_ = 0;
  if (!loop_->Watch(tcp_.get(), 0, this)) {
    end();
    return;
  }
  if (!flushPending()) return;
  updateInterest();
  pumpDown();
}

void Relay::updateInterest() {
  if (ended_) return;
  // Errors and hang-ups are reported whatever the interest; a half-close (EPOLLRDHUP) is not
  // watched, since the read that follows it sees the end of stream anyway.
  uint32_t want = 0;
  if (!tcpEof_ && session_->Writable()) want |= EPOLLIN;
  if (!pending_.empty()) want |= EPOLLOUT;
  if (want != interest_) {
    interest_ = want;
    loop_->Modify(tcp_.get(), want, this);
  }
}

void Relay::OnEvents(uint32_t events) {
  if (ended_) return;
  // EPOLLHUP: both directions are gone; EPOLLERR: the connection failed (a reset). Either way
  // nothing more can be delivered, even to a relay stuck waiting for the session's window.
  if (events & (EPOLLERR | EPOLLHUP)) {
    end();
    return;
  }
  if (events & EPOLLOUT) {
    if (!flushPending()) return;
    pumpDown();
    if (ended_) return;
  }
  if (events & EPOLLIN) pumpUp();
  updateInterest();
}

void Relay::OnWritable() {
  if (ended_) return;
  if (tcpEof_) {
    checkDrained();
    return;
  }
  updateInterest();
}

void Relay::OnSessionError(const ErrorPtr& err) {
  if (ended_) return;
  if (IsError(err, errSessionExpired())) Logf("Session closed: %s\n", err->text().c_str());
  end();
}

void Relay::pumpUp() {
  std::span<uint8_t> chunk = LoopChunk();
  // Reading stops once the window is full; the rest stays in the kernel and holds the client.
  while (!ended_ && !tcpEof_ && session_->Writable()) {
    ssize_t n = ::read(tcp_.get(), chunk.data(), chunk.size());
    if (n > 0) {
      session_->Write(chunk.first(static_cast<size_t>(n)));
      if (static_cast<size_t>(n) < chunk.size()) break;
      continue;
    }
    if (n == 0) {
      tcpEof_ = true;
      lingerTimer_.ArmAt(Clock::now() + linger_);
      checkDrained();
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) end();
    break;
  }
}

void Relay::checkDrained() {
  if (!ended_ && session_->WaitSnd() == 0) end();
}

bool Relay::flushPending() {
  while (pendingOff_ < pending_.size()) {
    ssize_t n = WriteSome(tcp_.get(), std::span<const uint8_t>(pending_).subspan(pendingOff_));
    if (n < 0) {
      end();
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

void Relay::pumpDown() {
  if (ended_ || !started_ || !pending_.empty()) return;
  std::span<uint8_t> chunk = LoopChunk();
  for (;;) {
    size_t n = session_->Read(chunk);
    if (n == 0) break;
    std::span<const uint8_t> out = chunk.first(n);
    if (filter_) {
      filtered_.clear();
      if (!filter_(out, &filtered_)) filter_ = nullptr;
      out = filtered_;
      if (out.empty()) continue;
    }
    ssize_t w = WriteSome(tcp_.get(), out);
    if (w < 0) {
      end();
      return;
    }
    if (static_cast<size_t>(w) < out.size()) {
      // The client is slower than the session: keep the rest and stop reading the session until
      // the socket drains (its receive window then closes and holds the peer).
      pending_.assign(out.begin() + w, out.end());
      pendingOff_ = 0;
      break;
    }
  }
  if (!filter_ && filtered_.capacity() > 0) std::vector<uint8_t>().swap(filtered_);
  updateInterest();
}

void Relay::end() {
  if (ended_) return;
  ended_ = true;
  lingerTimer_.Cancel();
  if (tcp_.valid() && started_) loop_->Unwatch(tcp_.get());
  session_->Close();
  Logf("UDP connection closed\n");
  tcp_.reset();
  Logf("TCP connection closed\n");
  if (onEnd_) {
    // The owner destroys the relay, which must not happen inside its own callback.
    loop_->QueueInLoop([f = std::move(onEnd_), this] { f(this); });
  }
}

}  // namespace vantrel
