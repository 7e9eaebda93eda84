// HTTP proxy clients of a real Gateway on loopback, in tunnel mode (a keyed exit bridge that
// allows only the test's services) and in default mode (a bridge in front of one service): what
// they get back, what the origin gets, what is logged, that a tunnel-mode client's connection
// carries one request after another (sent one by one or all at once) while each goes to its
// origin on a stream of its own, and that SOCKS5 on the same port is as it was.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/tcp.h"
#include "bridge/bridge.h"
#include "bridge/tunnel_rig.h"
#include "gateway/fakes.h"
#include "gateway/gateway.h"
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

// An origin for kept connections: answers each request with the page its path names (one that
// names none echoes the request's body), then ends as the request's "Connection: close" asks: at
// once after a page whose end is the close, else once the gateway has ended its side too. Each
// visit keeps the request, whether the gateway's end was clean (not a reset) and whatever came
// after the request, which belongs to no one here.
class Site {
 public:
  struct Page {
    std::string response;
    bool closesAtOnce = false;
  };
  struct Visit {
    std::string head, body, after;
    bool cleanEnd = false;
  };
  explicit Site(std::map<std::string, Page> pages)
      : pages_(std::move(pages)), service_([this](TcpConn& c) { Serve(c); }) {}
  uint16_t Port() const { return service_.Port(); }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::vector<Visit> Visits() {
    std::lock_guard<std::mutex> lock(mu_);
    return visits_;
  }

 private:
  void Serve(TcpConn& c) {
    Visit v;
    std::string got;
    uint8_t b[65536];
    auto readMore = [&] {
      IoResult r = c.Read(b);
      got.append(reinterpret_cast<char*>(b), r.n);
      return r;
    };
    while (got.find("\r\n\r\n") == std::string::npos) {
      if (readMore().n == 0) return;
    }
    v.head = got.substr(0, got.find("\r\n\r\n") + 4);
    got.erase(0, v.head.size());
    size_t length = 0;
    if (size_t at = v.head.find("\r\nContent-Length: "); at != std::string::npos) {
      length = std::stoul(v.head.substr(at + 18));
    }
    while (got.size() < length) {
      if (readMore().n == 0) return;
    }
    v.body = got.substr(0, length);
    got.erase(0, length);
    const size_t path = v.head.find(' ') + 1;
    const auto page = pages_.find(v.head.substr(path, v.head.find(' ', path) - path));
    const Page echo{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(v.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + v.body};
    const Page& p = page == pages_.end() ? echo : page->second;
    c.Write({reinterpret_cast<const uint8_t*>(p.response.data()), p.response.size()});
    if (!p.closesAtOnce) {
      for (;;) {
        IoResult r = readMore();
        if (r.n > 0) continue;
        v.cleanEnd = IsError(r.err, errEOF());
        break;
      }
    }
    v.after = got;
    std::lock_guard<std::mutex> lock(mu_);
    visits_.push_back(v);
  }

  const std::map<std::string, Page> pages_;
  std::mutex mu_;
  std::vector<Visit> visits_;
  Service service_;  // last: its threads use the fields above
};

// A chunked body of `data` in chunks of the given sizes (the last takes the rest), with an
// extension on every other chunk, then a trailer field.
std::string Chunked(const std::string& data, const std::vector<size_t>& sizes) {
  std::string out;
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    const size_t n = i < sizes.size() ? std::min(sizes[i], data.size() - at) : data.size() - at;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", n);
    out += std::string(hex) + (i % 2 ? ";part=\"" + std::to_string(i) + "\"" : "") + "\r\n";
    out += data.substr(at, n) + "\r\n";
    at += n;
  }
  return out + "0\r\nX-Checksum: none\r\n\r\n";
}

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

const std::string kBigBody = RandomString(kBig, 7);
const std::string kChunkData = RandomString(200 * 1024, 8);
const std::string kChunkedBody = Chunked(kChunkData, {1, 4096, 70000, 13});

class HttpProxyTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refusing_ = RefusingPort();
    rig_ = std::make_unique<TunnelRig>(
        TunnelRigOptions{.ports = {echo_.Port(), site_.Port(), refusing_}});
    proxy_ = rig_->proxy;
  }
  void TearDown() override { rig_.reset(); }
  std::string Via() const { return " via " + rig_->bridge->Addr().ToString(); }
  // As curl asks, by default.
  std::string Get(const std::string& path, const std::string& version = "HTTP/1.1",
                  const std::string& fields = "Proxy-Connection: Keep-Alive\r\n") const {
    return "GET http://" + site_.Authority() + path + " " + version +
           "\r\nHost: " + site_.Authority() + "\r\n" + fields + "\r\n";
  }
  std::string Post(const std::string& body) const {
    return "POST http://" + site_.Authority() +
           "/echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // What the origin got for `path`, in origin form.
  std::string OriginHead(const std::string& path, const std::string& extra = "") const {
    return "GET " + path + " HTTP/1.1\r\nHost: " + site_.Authority() + "\r\n" + extra +
           "Connection: close\r\n\r\n";
  }
  // Every visit of the site, once each has ended, by request head.
  std::map<std::string, Site::Visit> Visits(size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return site_.Visits().size() == n; }, 10s))
        << site_.Visits().size() << " visits";
    std::map<std::string, Site::Visit> out;
    for (const Site::Visit& v : site_.Visits()) out[v.head] = v;
    return out;
  }

  LogCapture log_;
  Service echo_{Echo};
  // The origin's own "Connection: close" and "Keep-Alive" are its connection's, not the client's.
  Site site_{{
      {"/big",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(kBig) +
        "\r\n\r\n" + kBigBody}},
      {"/chunked",
       {"HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\nTransfer-Encoding: chunked\r\n\r\n" +
        kChunkedBody}},
      {"/old", {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold"}},
      {"/nolength", {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end", true}},
  }};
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

// One client connection, one request after another, each forwarded in origin form on a stream of
// its own: bodies intact whatever their framing, the origin's connection ended cleanly after each
// and no stream left open, while the client's connection stays until the client closes it.
TEST_F(HttpProxyTunnelTest, OneConnectionCarriesRequestAfterRequest) {
  auto c = std::make_unique<Conn>(proxy_);
  ASSERT_TRUE(c->Send(Get("/big")));
  EXPECT_EQ(c->ReadHead(),
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n");
  const std::string big = c->Read(kBig);
  EXPECT_EQ(big.size(), kBig);
  EXPECT_TRUE(big == kBigBody) << "the body came altered";

  ASSERT_TRUE(c->Send(Get("/chunked")));
  EXPECT_EQ(c->ReadHead(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(c->Read(kChunkedBody.size()) == kChunkedBody) << "the chunked body came altered";

  const std::string upload = RandomString(100 * 1024, 9);
  ASSERT_TRUE(c->Send(Post(upload)));
  EXPECT_EQ(c->ReadHead(),
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n");
  EXPECT_TRUE(c->Read(upload.size()) == upload) << "the upload came back altered";

  // An HTTP/1.0 origin's response: the client is told the connection stays. curl then speaks
  // HTTP/1.0 on that connection, asking for keep-alive, and is told the same.
  ASSERT_TRUE(c->Send(Get("/old")));
  EXPECT_EQ(c->ReadHead(),
            "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(c->Read(3), "old");
  ASSERT_TRUE(c->Send(Get("/chunked", "HTTP/1.0")));
  EXPECT_EQ(c->ReadHead(),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(c->Read(kChunkedBody.size()) == kChunkedBody) << "the chunked body came altered";

  auto visits = Visits(5);
  EXPECT_EQ(visits.size(), 5u);
  for (const auto& [head, v] : visits) {
    SCOPED_TRACE(head);
    EXPECT_TRUE(v.cleanEnd) << "the origin's connection was reset";
    EXPECT_EQ(v.after, "") << "the origin got more than its request";
  }
  EXPECT_EQ(visits.count(OriginHead("/big")), 1u);
  EXPECT_EQ(visits.count(OriginHead("/chunked")), 1u);
  EXPECT_EQ(visits.count(OriginHead("/old")), 1u);
  // Every stream has ended at both ends (the log is both programs': the exit logs two lines per
  // stream, the gateway one), and the client's connection is still there, idle.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto lines = log_.Lines();
        return Count(lines, "UDP connection closed") == 10 &&
               Count(lines, "TCP connection closed") == 5 && rig_->bridge->ActiveRelays() == 0;
      },
      10s))
      << log_.Text();
  EXPECT_EQ(rig_->gateway->Clients(), 1u);
  EXPECT_EQ(Count(log_.Lines(), "TCP connection closed"), 5u) << log_.Text();

  // Closing it between requests ends it quietly.
  c.reset();
  EXPECT_TRUE(WaitUntil([&] { return rig_->gateway->Clients() == 0; }, 10s));
  const auto lines = log_.Lines();
  EXPECT_EQ(Count(lines, "Connected to: " + site_.Authority() + Via()), 5u) << log_.Text();
  EXPECT_EQ(Count(lines, "TCP connection closed"), 6u) << log_.Text();
  EXPECT_EQ(Count(lines, "HTTP error"), 0u) << log_.Text();
}

// Requests the client sends before the first is answered wait for their turn: each reaches its
// own origin, and the answers come back in order.
TEST_F(HttpProxyTunnelTest, PipelinedRequestsAreAnsweredInOrder) {
  Conn c(proxy_);
  ASSERT_TRUE(c.Send(Get("/chunked") + Post("ping") + "HEAD http://" + site_.Authority() +
                     "/big HTTP/1.1\r\n\r\n" + Get("/old")));
  EXPECT_EQ(c.ReadHead(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(c.Read(kChunkedBody.size()) == kChunkedBody) << "the chunked body came altered";
  EXPECT_EQ(c.ReadHead(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(c.Read(4), "ping");
  // HEAD: the length is the page's, and no body follows the head.
  EXPECT_EQ(c.ReadHead(),
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n");
  EXPECT_EQ(c.ReadHead(), "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(c.Read(3), "old");

  auto visits = Visits(4);
  for (const auto& [head, v] : visits) {
    SCOPED_TRACE(head);
    EXPECT_EQ(v.after, "") << "a pipelined request reached the wrong origin";
  }
  EXPECT_EQ(visits.count(OriginHead("/chunked")), 1u);
  EXPECT_EQ(visits.count(OriginHead("/old")), 1u);
  EXPECT_EQ(visits.count("HEAD /big HTTP/1.1\r\nHost: " + site_.Authority() +
                         "\r\nConnection: close\r\n\r\n"),
            1u);
  const auto echo = std::find_if(visits.begin(), visits.end(),
                                 [](const auto& v) { return v.first.starts_with("POST /echo "); });
  ASSERT_NE(echo, visits.end());
  EXPECT_EQ(echo->second.body, "ping");
}

// A response whose end the client cannot tell ends by close, as does everything for a client that
// does not want its connection kept.
TEST_F(HttpProxyTunnelTest, WhatTheClientCannotTellTheEndOfEndsByClose) {
  {
    Conn c(proxy_);
    ASSERT_TRUE(c.Send(Get("/old")));
    EXPECT_EQ(c.ReadHead(),
              "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.Read(3), "old");
    ASSERT_TRUE(c.Send(Get("/nolength")));
    EXPECT_EQ(c.ReadHead(), "HTTP/1.0 200 OK\r\nServer: x\r\nConnection: close\r\n\r\n");
    bool ended = false;
    EXPECT_EQ(c.ReadToEnd(&ended), "until the end");
    EXPECT_TRUE(ended) << "the connection did not end with the response";
  }
  for (const std::string& request :
       {Get("/old", "HTTP/1.0", ""), Get("/old", "HTTP/1.1", "Connection: close\r\n")}) {
    SCOPED_TRACE(request);
    Conn c(proxy_);
    ASSERT_TRUE(c.Send(request));
    EXPECT_EQ(c.ReadHead(), "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.Read(3), "old");
  }
  EXPECT_TRUE(WaitUntil([&] { return rig_->gateway->Clients() == 0; }, 10s));
}

TEST_F(HttpProxyTunnelTest, FailuresAreAnsweredWithTheirStatus) {
  const std::string svc = std::to_string(site_.Port());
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

// A session has no end of its own: whatever the client's version, it is asked to close.
TEST_F(HttpProxyDefaultModeTest, AbsoluteFormIsForwardedOverThePlainSession) {
  Start(origin_.Port());
  const std::string target = bridge_->Addr().ToString();
  for (const std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    SCOPED_TRACE(version);
    Conn c(proxy_);
    ASSERT_TRUE(c.Send("GET http://" + target + "/x " + version + "\r\n\r\n"));
    EXPECT_EQ(c.ReadHead(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.Read(5), "hello");
  }
  EXPECT_EQ(origin_.Heads(),
            (std::vector<std::string>{
                "GET /x HTTP/1.0\r\nHost: " + target + "\r\nConnection: close\r\n\r\n",
                "GET /x HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n"}));
  EXPECT_EQ(Count(log_.Lines(), "Connected to: " + target + " (UDP)"), 2u) << log_.Text();
}

}  // namespace
}  // namespace vantrel::bridge
