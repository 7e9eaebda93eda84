// HTTP proxy clients of a real Gateway on loopback, in tunnel mode (a keyed exit bridge that
// allows only the test's services) and in default mode (a bridge in front of one service): what
// they get back, what the origin gets, what is logged, and that SOCKS5 on the same port is as it
// was.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/tcp.h"
#include "bridge/bridge.h"
#include "bridge/tunnel_rig.h"
#include "socks5/fakes.h"
#include "socks5/gateway.h"
#include "support/tcp_conn.h"

namespace vantrel::bridge {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::LogCapture;
using vantrel::testing::WaitUntil;

std::string RandomString(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A TCP service on 127.0.0.1 that serves each connection on a thread of its own; every read and
// write is bounded, so that a stuck test ends instead of hanging.
class Service {
 public:
  explicit Service(std::function<void(TcpConn&)> serve) : serve_(std::move(serve)) {
    EXPECT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &listener_), nullptr);
    acceptor_ = std::thread([this] {
      std::shared_ptr<TcpConn> c;
      while (!AcceptTcp(*listener_, &c)) {
        std::lock_guard<std::mutex> lock(mu_);
        conns_.emplace_back([this, c] {
          c->SetDeadline(Clock::now() + 20s);
          serve_(*c);
          c->Close();
        });
      }
    });
  }
  ~Service() {
    listener_->Close();
    acceptor_.join();
    for (std::thread& t : conns_) t.join();
  }
  uint16_t Port() const { return listener_->Addr().Port(); }

 private:
  std::function<void(TcpConn&)> serve_;
  std::unique_ptr<TcpListener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

void Echo(TcpConn& c) {
  uint8_t buf[65536];
  for (;;) {
    IoResult r = c.Read(buf);
    if (r.err || r.n == 0) return;
    if (c.Write(std::span(buf, r.n)).err) return;
  }
}

// An origin server: reads one request head, keeps it, answers with `body` as an HTTP/1.1 server
// that would keep the connection open, then closes as the request's "Connection: close" asks.
class Origin {
 public:
  explicit Origin(std::string body)
      : body_(std::move(body)), service_([this](TcpConn& c) { Serve(c); }) {}
  uint16_t Port() const { return service_.Port(); }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  void Serve(TcpConn& c) {
    std::string head;
    uint8_t b[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      IoResult r = c.Read(b);
      if (r.err || r.n == 0) return;
      head.append(reinterpret_cast<char*>(b), r.n);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      heads_.push_back(head);
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
        "Content-Length: " +
        std::to_string(body_.size()) + "\r\n\r\n" + body_;
    c.Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
  }

  const std::string body_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  Service service_;  // last: its threads use the fields above
};

// The test's end of a connection to the gateway: blocking, every call bounded.
class Conn {
 public:
  explicit Conn(const SockAddr& to) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd_.get(), to.Get(), to.Len()), 0);
  }
  bool Send(std::string_view bytes) {
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // Up to n bytes: fewer when the stream ends, fails or stays silent past the bound.
  std::string Read(size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      ssize_t r = ::recv(fd_.get(), buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    return got;
  }
  // Up to the blank line that ends a response head, included.
  std::string ReadHead() {
    std::string got;
    while (!got.ends_with("\r\n\r\n")) {
      std::string c = Read(1);
      if (c.empty()) break;
      got += c;
    }
    return got;
  }
  // Everything until the gateway closes; *ended is false when it did not.
  std::string ReadToEnd(bool* ended) {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t r = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (r <= 0) {
        *ended = r == 0;
        return got;
      }
      got.append(buf, size_t(r));
    }
  }
  int Fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// A request the gateway answers itself and closes on: the whole answer.
std::string AnsweredAndClosed(const SockAddr& proxy, const std::string& request) {
  Conn c(proxy);
  EXPECT_TRUE(c.Send(request));
  bool ended = false;
  std::string got = c.ReadToEnd(&ended);
  EXPECT_TRUE(ended) << "the gateway did not close after its answer";
  return got;
}

size_t Count(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

constexpr size_t kBig = 3 << 20;

class HttpProxyTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refusing_ = RefusingPort();
    rig_ = std::make_unique<TunnelRig>(
        TunnelRigOptions{.ports = {echo_.Port(), origin_.Port(), refusing_}});
    proxy_ = rig_->proxy;
  }
  void TearDown() override { rig_.reset(); }
  std::string Via() const { return " via " + rig_->bridge->Addr().ToString(); }

  LogCapture log_;
  Service echo_{Echo};
  Origin origin_{RandomString(kBig, 7)};
  uint16_t refusing_ = 0;
  std::unique_ptr<TunnelRig> rig_;
  SockAddr proxy_;
};

TEST_F(HttpProxyTunnelTest, ConnectCarriesMebibytesBothWays) {
  const std::string target = "127.0.0.1:" + std::to_string(echo_.Port());
  Conn c(proxy_);
  ASSERT_TRUE(c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  EXPECT_EQ(c.ReadHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
  const std::string data = RandomString(kBig, 1);
  std::thread sender([&] { EXPECT_TRUE(c.Send(data)); });
  const std::string back = c.Read(data.size());
  sender.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the echo came back altered";
  ::shutdown(c.Fd(), SHUT_WR);
  EXPECT_TRUE(WaitUntil([&] { return rig_->gateway->Clients() == 0; }, 10s));
  EXPECT_EQ(Count(log_.Lines(), "Connected to: " + target + Via()), 1u) << log_.Text();
}

TEST_F(HttpProxyTunnelTest, AbsoluteFormIsForwardedInOriginFormAndTheBodyComesIntact) {
  const std::string authority = "127.0.0.1:" + std::to_string(origin_.Port());
  auto c = std::make_unique<Conn>(proxy_);
  ASSERT_TRUE(c->Send("GET http://" + authority + "/file.bin HTTP/1.1\r\nHost: " + authority +
                      "\r\nUser-Agent: test\r\nProxy-Connection: Keep-Alive\r\n\r\n"));
  EXPECT_EQ(c->ReadHead(), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) +
                               "\r\nConnection: close\r\n\r\n");
  const std::string body = c->Read(kBig);
  EXPECT_EQ(body.size(), kBig);
  EXPECT_TRUE(body == RandomString(kBig, 7)) << "the body came altered";
  EXPECT_EQ(origin_.Heads(),
            std::vector<std::string>{"GET /file.bin HTTP/1.1\r\nHost: " + authority +
                                     "\r\nUser-Agent: test\r\nConnection: close\r\n\r\n"});
  // The response asked the client to close; doing so ends the relay.
  c.reset();
  EXPECT_TRUE(WaitUntil([&] { return rig_->gateway->Clients() == 0; }, 10s));
  EXPECT_EQ(Count(log_.Lines(), "Connected to: " + authority + Via()), 1u) << log_.Text();
}

TEST_F(HttpProxyTunnelTest, FailuresAreAnsweredWithTheirStatus) {
  const std::string svc = std::to_string(origin_.Port());
  const std::string refused = "127.0.0.1:" + std::to_string(refusing_);
  const struct {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string body;
    std::string log;
  } cases[] = {
      {"the exit's rules refuse the destination",
       "GET http://127.0.0.2:" + svc + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "127.0.0.2:" + svc + ": not allowed by ruleset (the bridge's answer)\n",
       "Connection error:  127.0.0.2:" + svc + ": not allowed by ruleset (the bridge's answer)"},
      {"CONNECT to a refused port", "CONNECT " + refused + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway", refused + ": connection refused (the bridge's answer)\n",
       "Connection error:  " + refused + ": connection refused (the bridge's answer)"},
      {"garbage", "NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request", "Invalid request line\n",
       "HTTP error: Invalid request line"},
      {"origin form to anything but the PAC file", "GET /index.html HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found",
       "Not found: this is a proxy, and /proxy.pac is all it serves itself\n",
       "HTTP error: Not found: this is a proxy, and /proxy.pac is all it serves itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::string got = AnsweredAndClosed(proxy_, c.request);
    EXPECT_TRUE(got.starts_with(c.statusLine + "\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got;
    EXPECT_TRUE(WaitUntil([&] { return rig_->gateway->Clients() == 0; }));
    EXPECT_EQ(Count(log.Lines(), c.log), 1u) << log.Text();
  }
}

TEST_F(HttpProxyTunnelTest, ThePacFileNamesTheGatewaysOwnPort) {
  const std::string hostport = proxy_.ToString();
  const std::string got = AnsweredAndClosed(proxy_, "GET /proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + PacFile(hostport))) << got;
  EXPECT_NE(got.find("SOCKS5 " + hostport + "; PROXY " + hostport), std::string::npos);
}

// The same port, a SOCKS5 client: its greeting, reply and stream as ever.
TEST_F(HttpProxyTunnelTest, Socks5OnTheSamePortIsUnchanged) {
  using namespace std::string_literals;
  Conn c(proxy_);
  const uint16_t port = echo_.Port();
  ASSERT_TRUE(c.Send("\x05\x01\x00"s + "\x05\x01\x00\x01\x7f\x00\x00\x01"s + char(port >> 8) +
                     char(port & 0xff) + "ping"));
  EXPECT_EQ(c.Read(2 + 10 + 4), "\x05\x00"s + "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s + "ping");
}

// Default mode: each connection is a plain session to the host and UDP port it names, here a
// bridge in front of one service.
class HttpProxyDefaultModeTest : public ::testing::Test {
 protected:
  void Start(uint16_t servicePort) {
    ASSERT_EQ(Bridge::Listen(bridgeLoops_, "127.0.0.1:0",
                             "127.0.0.1:" + std::to_string(servicePort), 0, &bridge_),
              nullptr);
    std::unique_ptr<TcpListener> l;
    ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &l), nullptr);
    proxy_ = l->Addr();
    gateway_ = std::make_unique<Gateway>(gatewayLoops_, std::move(l));
    gateway_->Start();
  }
  void TearDown() override {
    gateway_.reset();
    bridge_.reset();
  }

  LogCapture log_;
  // Before the bridge, which holds connections to them until it is gone.
  Service echo_{Echo};
  Origin origin_{"hello"};
  LoopGroup bridgeLoops_{1}, gatewayLoops_{1};
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Gateway> gateway_;
  SockAddr proxy_;
};

TEST_F(HttpProxyDefaultModeTest, ConnectIsAnsweredAtOnceAndCarriesTheStream) {
  Start(echo_.Port());
  const std::string target = bridge_->Addr().ToString();
  Conn c(proxy_);
  ASSERT_TRUE(c.Send("CONNECT " + target + " HTTP/1.1\r\n\r\nping"));
  EXPECT_EQ(c.Read(39 + 4), std::string(kHttpConnectEstablished) + "ping");
  EXPECT_EQ(Count(log_.Lines(), "Connected to: " + target + " (UDP)"), 1u) << log_.Text();
}

TEST_F(HttpProxyDefaultModeTest, AbsoluteFormIsForwardedOverThePlainSession) {
  Start(origin_.Port());
  const std::string target = bridge_->Addr().ToString();
  Conn c(proxy_);
  ASSERT_TRUE(c.Send("GET http://" + target + "/x HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(c.ReadHead(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Read(5), "hello");
  EXPECT_EQ(origin_.Heads(), std::vector<std::string>{"GET /x HTTP/1.0\r\nHost: " + target +
                                                      "\r\nConnection: close\r\n\r\n"});
  EXPECT_EQ(Count(log_.Lines(), "Connected to: " + target + " (UDP)"), 1u) << log_.Text();
}

}  // namespace
}  // namespace vantrel::bridge
