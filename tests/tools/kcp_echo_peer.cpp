// kcp_echo_peer: the far side for trying the gateway out and for its end-to-end tests. It listens
// on a UDP port, speaks plain KCP (no cipher, no FEC) with every conversation that reaches it, and
// sends back what it receives: as raw bytes, or, with --http, as the body of an HTTP response
// (the request's body, or its request line when it has none), so that curl can be pointed at it.
//
//   kcp_echo_peer [--http] [--port N]
//
// Prints "KCP echo peer on 127.0.0.1:PORT" once it is ready; runs until killed. One thread; a
// conversation is forgotten after 30 s without input.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/sockaddr.h"
#include "kcp/kcp.h"
#include "base/udp_socket.h"

namespace vantrel {
namespace {

constexpr uint32_t kIdleMs = 30000;
constexpr int kWindow = 2048;
// Echoed bytes not yet acknowledged beyond this stop our reading, so a client that does not read
// its echo holds up its own upload instead of growing our queue.
constexpr int kMaxWaitSnd = 2 * kWindow;

struct Conv {
  std::unique_ptr<KCP> kcp;
  SockAddr remote;
  uint32_t lastInput = 0;
  std::string request;  // --http: the request read so far
  bool continued = false;
};

class Peer {
 public:
  Peer(std::unique_ptr<UdpSocket> conn, bool http) : conn_(std::move(conn)), http_(http) {}

  [[noreturn]] void Run() {
    std::vector<uint8_t> buf(datagramLimit);
    uint32_t nextFlush = currentMs();
    for (;;) {
      int wait = std::max(0, _itimediff(nextFlush, currentMs()));
      pollfd p{conn_->Fd(), POLLIN, 0};
      ::poll(&p, 1, wait);
      bool any = false;
      for (int i = 0; i < 256; ++i) {
        SockAddr from;
        *from.MutableLen() = sizeof(sockaddr_storage);
        ssize_t n = ::recvfrom(conn_->Fd(), buf.data(), buf.size(), MSG_DONTWAIT, from.Get(),
                               from.MutableLen());
        if (n < 0) break;
        Input({buf.data(), size_t(n)}, from);
        any = true;
      }
      uint32_t now = currentMs();
      for (auto it = convs_.begin(); it != convs_.end();) {
        Serve(it->second);
        if (_itimediff(now, it->second.lastInput) > int32_t(kIdleMs)) {
          it = convs_.erase(it);
        } else {
          ++it;
        }
      }
      if (any || _itimediff(now, nextFlush) >= 0) {
        uint32_t delay = 10;
        for (auto& [key, c] : convs_) delay = std::min(delay, c.kcp->flush(false, now));
        nextFlush = now + delay;
      }
    }
  }

 private:
  void Input(std::span<uint8_t> d, const SockAddr& from) {
    if (d.size() < KCP_HEADER_LEN) return;
    uint32_t conv;
    ikcp_decode32u(d.data(), &conv);
    auto key = std::make_pair(conv, from.ToString());
    auto it = convs_.find(key);
    if (it == convs_.end()) {
      it = convs_.emplace(key, Conv{}).first;
      Conv& c = it->second;
      c.remote = from;
      c.kcp =
          NewKCP(conv, [this, &c](PoolBuffer d) { SendDatagram(conn_->Fd(), d.Span(), c.remote); });
      c.kcp->stream = 1;
      c.kcp->WndSize(kWindow, kWindow);
      c.kcp->NoDelay(1, 10, 2, 1);
    }
    it->second.lastInput = currentMs();
    it->second.kcp->Input(d, true, false, it->second.lastInput);
  }

  void Send(Conv& c, std::string_view data) {
    const size_t piece = size_t(c.kcp->mss) * 128;
    while (!data.empty()) {
      size_t n = std::min(piece, data.size());
      c.kcp->Send({reinterpret_cast<const uint8_t*>(data.data()), n});
      data.remove_prefix(n);
    }
  }

  void Serve(Conv& c) {
    while (c.kcp->WaitSnd() < kMaxWaitSnd) {
      int size = c.kcp->PeekSize();
      if (size < 0) return;
      chunk_.resize(size_t(size));
      int n = c.kcp->Recv(chunk_);
      if (n < 0) return;
      std::string_view got(reinterpret_cast<const char*>(chunk_.data()), size_t(n));
      if (http_) {
        c.request.append(got);
        AnswerHttp(c);
      } else {
        Send(c, got);
      }
    }
  }

  // Answers every complete request in c.request (keep-alive); leaves a partial one there.
  void AnswerHttp(Conv& c) {
    for (;;) {
      size_t end = c.request.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string head = c.request.substr(0, end + 2);
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      size_t bodyLen = 0;
      if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        bodyLen = std::strtoull(head.c_str() + at + 17, nullptr, 10);
      }
      if (c.request.size() < end + 4 + bodyLen) {
        if (!c.continued && lower.find("\r\nexpect: 100-continue") != std::string::npos) {
          Send(c, "HTTP/1.1 100 Continue\r\n\r\n");
          c.continued = true;
        }
        return;
      }
      std::string body = bodyLen > 0 ? c.request.substr(end + 4, bodyLen)
                                     : head.substr(0, head.find("\r\n")) + "\n";
      c.request.erase(0, end + 4 + bodyLen);
      c.continued = false;
      Send(c, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
      Send(c, body);
    }
  }

  std::unique_ptr<UdpSocket> conn_;
  const bool http_;
  std::map<std::pair<uint32_t, std::string>, Conv> convs_;
  std::vector<uint8_t> chunk_;
};

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  using namespace vantrel;
  bool http = false;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--http") == 0) {
      http = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--http] [--port N]\n", argv[0]);
      return 2;
    }
  }
  std::unique_ptr<UdpSocket> conn;
  if (ErrorPtr err = UdpSocket::Bind(SockAddr::Loopback4(uint16_t(port)), &conn)) {
    std::fprintf(stderr, "kcp_echo_peer: %s\n", err->Text().c_str());
    return 1;
  }
  conn->SetReadBuffer(4 << 20);
  conn->SetWriteBuffer(4 << 20);
  std::printf("KCP echo peer on %s\n", conn->LocalAddr().ToString().c_str());
  std::fflush(stdout);
  Peer(std::move(conn), http).Run();
}
