// The bridge in-process: a listener, the relay to a TCP target, and a dialed session as the
// gateway's side, with a lossy UDP hop between them.
#include "bridge/bridge.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/tcp.h"
#include "base/thread.h"
#include "bridge/dial_target.h"
#include "kcp/listener.h"
#include "kcp/relay_tuning.h"
#include "kcp/sess.h"

namespace vantrel::bridge {
namespace {

using namespace std::chrono_literals;

UniqueFd BoundUdp(SockAddr* local) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SockAddr any = SockAddr::Loopback4(0);
  EXPECT_EQ(::bind(fd.get(), any.get(), any.len()), 0);
  *local->mutable_len() = sizeof(sockaddr_storage);
  getsockname(fd.get(), local->get(), local->mutable_len());
  return fd;
}

// A UDP hop on loopback: the client talks to Addr(); datagrams go on to `server` and back, and
// every `drop_every`-th datagram from the server is lost.
class LossyHop {
 public:
  LossyHop(const SockAddr& server, int drop_every) : server_(server), drop_every_(drop_every) {
    front_ = BoundUdp(&front_addr_);
    SockAddr unused;
    back_ = BoundUdp(&unused);
    thread_ = Thread(kConnThreadStack, [this] { Run(); });
  }
  ~LossyHop() {
    stop_ = true;
    thread_.join();
  }
  const SockAddr& Addr() const { return front_addr_; }

 private:
  void Run() {
    uint8_t buf[2048];
    SockAddr client;
    int from_server = 0;
    while (!stop_) {
      pollfd p[2] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        *client.mutable_len() = sizeof(sockaddr_storage);
        ssize_t n =
            ::recvfrom(front_.get(), buf, sizeof buf, 0, client.get(), client.mutable_len());
        if (n >= 0) ::sendto(back_.get(), buf, size_t(n), 0, server_.get(), server_.len());
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = ::recv(back_.get(), buf, sizeof buf, 0);
        if (n >= 0 && ++from_server % drop_every_ != 0 && !client.empty()) {
          ::sendto(front_.get(), buf, size_t(n), 0, client.get(), client.len());
        }
      }
    }
  }

  SockAddr server_;
  const int drop_every_;
  UniqueFd front_, back_;
  SockAddr front_addr_;
  std::atomic<bool> stop_{false};
  Thread thread_;
};

// A TCP service that reads a request line, answers with `reply` and closes at once, the way a
// plain HTTP/1.0 server ends its response.
class AnswerThenClose {
 public:
  explicit AnswerThenClose(std::string reply) : reply_(std::move(reply)) {
    EXPECT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &listener_), nullptr);
    thread_ = Thread(kConnThreadStack, [this] {
      std::shared_ptr<TcpConn> c;
      if (listener_->Accept(&c)) return;
      uint8_t b[64];
      std::string request;
      while (request.find('\n') == std::string::npos) {
        IoResult r = c->Read(b);
        if (r.err) return;
        request.append(reinterpret_cast<char*>(b), r.n);
      }
      c->Write({reinterpret_cast<const uint8_t*>(reply_.data()), reply_.size()});
      c->Close();
    });
  }
  ~AnswerThenClose() {
    listener_->Close();
    thread_.join();
  }
  std::string Addr() const { return listener_->Addr().ToString(); }

 private:
  std::string reply_;
  std::unique_ptr<TcpListener> listener_;
  Thread thread_;
};

// A TCP port whose accept queue is full, so that the system drops further connection attempts
// without an answer, as a firewalled host does.
class SilentTarget {
 public:
  SilentTarget() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    SockAddr a = SockAddr::Loopback4(0);
    EXPECT_EQ(::bind(fd_.get(), a.get(), a.len()), 0);
    EXPECT_EQ(::listen(fd_.get(), 0), 0);
    *addr_.mutable_len() = sizeof(sockaddr_storage);
    getsockname(fd_.get(), addr_.get(), addr_.mutable_len());
    EXPECT_EQ(DialTcp(addr_.ToString(), &filler_), nullptr);  // takes the one place in the queue
  }
  std::string Addr() const { return addr_.ToString(); }

 private:
  UniqueFd fd_;
  SockAddr addr_;
  std::shared_ptr<TcpConn> filler_;
};

TEST(DialTargetTest, FailsAtOnceBoundedOrWhenCanceled) {
  SilentTarget silent;
  uint16_t refusing;  // a port that nothing listens on once its listener is gone
  {
    std::unique_ptr<TcpListener> gone;
    ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &gone), nullptr);
    refusing = gone->Addr().port();
  }
  ClosedSignal open_signal, closed_signal;
  closed_signal.Close();
  struct Case {
    std::string target;
    std::chrono::milliseconds limit;
    const ClosedSignal* cancel;
    std::string error_suffix;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(refusing), 5000ms, &open_signal,
       ": connect: Connection refused"},
      {silent.Addr(), 200ms, &open_signal, ": i/o timeout"},
      {silent.Addr(), 5000ms, &closed_signal, ": operation was canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + c.error_suffix);
    std::shared_ptr<TcpConn> conn;
    auto t0 = Clock::now();
    ErrorPtr err = DialTarget(c.target, c.limit, *c.cancel, &conn);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->text(), "dial tcp " + c.target + c.error_suffix);
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(conn, nullptr);
  }
}

TEST(BridgeTest, ShutdownDoesNotWaitForATargetThatNeverAnswers) {
  SilentTarget silent;
  std::shared_ptr<Listener> listener;
  ASSERT_EQ(Listener::Listen("127.0.0.1:0", &listener), nullptr);
  Bridge bridge(listener, silent.Addr());
  std::atomic<bool> served{false};
  ErrorPtr serve_err = Error::New("not returned");
  Thread serve(kConnThreadStack, [&] {
    serve_err = bridge.Serve();
    served = true;
  });

  std::shared_ptr<UDPSession> client;
  ASSERT_EQ(Dial(listener->Addr().ToString(), &client), nullptr);
  ASSERT_EQ(client->Write({reinterpret_cast<const uint8_t*>("x"), 1}).err, nullptr);
  for (int i = 0; i < 200 && bridge.ActiveRelays() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bridge.ActiveRelays(), 1u);
  std::this_thread::sleep_for(100ms);  // the relay is inside its dial now

  auto t0 = Clock::now();
  bridge.Shutdown();
  serve.join();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(served);
  EXPECT_EQ(serve_err, nullptr);
  EXPECT_EQ(bridge.ActiveRelays(), 0u);
  client->Close();
}

TEST(BridgeTest, ServiceThatClosesRightAfterItsAnswerLosesNothingOverALossyPath) {
  std::string reply(2 << 20, '\0');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>(i * 131 + i / 977);
  AnswerThenClose service(reply);

  std::shared_ptr<Listener> listener;
  ASSERT_EQ(Listener::Listen("127.0.0.1:0", &listener), nullptr);
  LossyHop hop(listener->Addr(), 10);
  Bridge bridge(listener, service.Addr());
  Thread serve(kConnThreadStack, [&] { bridge.Serve(); });

  std::shared_ptr<UDPSession> client;
  ASSERT_EQ(Dial(hop.Addr().ToString(), &client), nullptr);
  ApplyRelayTuning(*client);
  ASSERT_EQ(client->Write({reinterpret_cast<const uint8_t*>("GET\n"), 4}).err, nullptr);

  // Closing the bridge's session as soon as the service has closed would drop whatever the
  // lossy hop ate from the last window: the tail would never come.
  std::string got;
  client->SetDeadline(Clock::now() + 20s);
  std::vector<uint8_t> buf(64 * 1024);
  while (got.size() < reply.size()) {
    IoResult r = client->Read(buf);
    ASSERT_EQ(r.err, nullptr) << "after " << got.size() << " bytes";
    got.append(reinterpret_cast<char*>(buf.data()), r.n);
  }
  EXPECT_TRUE(got == reply);
  client->Close();

  // Once the peer has everything, the relay ends by itself.
  for (int i = 0; i < 500 && bridge.ActiveRelays() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bridge.ActiveRelays(), 0u);
  bridge.Shutdown();
  serve.join();
}

}  // namespace
}  // namespace vantrel::bridge
