// The HTTP proxy side of Client: reading the request head, and the answers the gateway gives
// itself. Opening the connection (the carrier) and relaying are shared with SOCKS5 (client.cpp).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/log.h"
#include "gateway/client.h"

namespace vantrel {

void Client::ReadHttp() {
  const HttpRequestHead::Step step = http_.Feed(in_);
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(step.consumed));
  switch (step.state) {
    case HttpRequestHead::Step::State::kNeedMore:
      return;
    case HttpRequestHead::Step::State::kFailed:
      HttpRefuse(step.status, "HTTP error: " + step.reason, step.reason);
      return;
    case HttpRequestHead::Step::State::kDone:
      HttpRequest();
      return;
  }
}

void Client::HttpEnded(const ErrorPtr& cause) {
  if (state_ == State::kDone) return;
  const HttpRequestHead::Step step = http_.End(cause);
  // A client that stopped sending may still read: it gets its status too.
  HttpRefuse(step.status, "HTTP error: " + step.reason, step.reason);
}

void Client::HttpRequest() {
  HttpProxyRequest r = ProxyRequestOf(http_.Request());
  headOnly_ = r.headOnly;
  switch (r.kind) {
    case HttpProxyRequest::Kind::kRefuse:
      HttpRefuse(r.status, "HTTP error: " + r.reason, r.reason);
      return;
    case HttpProxyRequest::Kind::kPac: {
      // The address the client reached: the gateway's own, with the port it really took.
      SockAddr local;
      *local.MutableLen() = sizeof(sockaddr_storage);
      ::getsockname(fd_.get(), local.Get(), local.MutableLen());
      Logf("Sent the PAC file\n");
      HttpAnswer(PacResponse(local.Unmapped().ToString(), headOnly_));
      return;
    }
    case HttpProxyRequest::Kind::kForward:
      if (carrier_->CarriesEnd() && r.keepAlive) {
        exchange_ = std::make_shared<HttpExchange>(r.head.size(), r.body, r.headOnly, r.http10);
      } else {
        responseHeads_ = std::make_shared<HttpResponseHeads>();
      }
      // The rewritten head goes first, then whatever of the body came with it.
      in_.insert(in_.begin(), r.head.begin(), r.head.end());
      Connect(r.target);
      return;
    case HttpProxyRequest::Kind::kConnect:
      Connect(r.target);
      return;
  }
}

void Client::NextHttpRequest(UniqueFd fd, std::vector<uint8_t> held) {
  // Not destroyed here (this runs inside the relay's own call): it ends its stream, then goes.
  ending_.push_back(std::move(relay_));
  exchange_.reset();
  fd_ = std::move(fd);
  in_ = std::move(held);
  http_ = HttpRequestHead();
  headOnly_ = false;
  kept_ = true;
  // A request the client sent ahead of time is read first.
  Enter(in_.empty() ? State::kIdle : State::kRequest);
  if (state_ == State::kRequest) ReadHttp();
}

void Client::HttpRefuse(int status, const std::string& line, const std::string& why) {
  Logf("%s\n", line.c_str());
  HttpAnswer(HttpErrorResponse(status, why, headOnly_));
}

void Client::HttpAnswer(const std::string& response) {
  if (state_ == State::kDone) return;
  // A short answer to a connection that has had no other: the socket takes it whole unless the
  // client has gone, which a failed send cannot change.
  (void)!::send(fd_.get(), response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Closing now, with the client's bytes (a body, the rest of a long head) unread, would reset
  // the connection, and a reset can destroy the answer before the client has read it. So the
  // answer ends our side, and what still comes is read and dropped until the client closes.
  ::shutdown(fd_.get(), SHUT_WR);
  in_.clear();
  in_.shrink_to_fit();
  Enter(State::kAnswering);
}

void Client::DrainAndClose() {
  uint8_t buf[4096];
  // Bounded per turn, so that a client that keeps sending cannot hold the loop; the deadline
  // closes it in the end.
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Finish();  // the client closed, or its connection failed
    return;
  }
}

}  // namespace vantrel
