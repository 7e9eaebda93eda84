// The relay between a TCP connection and a session, on one loop: bytes intact both ways, the end
// of the client's stream waits for the peer's acknowledgements, a reset ends a stuck upload at
// once, a slow client holds the peer back instead of filling memory, and every ending gives the
// same two lines.
#include "relay/relay.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/tcp.h"
#include "kcp/kcp.h"
#include "session/tuning.h"
#include "socks5/fakes.h"
#include "support/loop_fixture.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kClosedLines = {"UDP connection closed", "TCP connection closed"};

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A connected TCP pair on loopback: the client end blocking (the test's), the relay's end
// non-blocking.
void TcpPair(UniqueFd* client, UniqueFd* relayEnd) {
  std::unique_ptr<TcpListener> l;
  ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &l), nullptr);
  SockAddr addr = l->Addr();
  client->reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client->get(), addr.Get(), addr.Len()), 0);
  relayEnd->reset(::accept4(l->Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  ASSERT_TRUE(relayEnd->Valid());
}

// The far end of the relay's session, on the loop: collects what it receives, sends what it is
// given as fast as its window allows, and echoes when asked to.
class Peer final : public SessionHandler {
 public:
  Peer(std::unique_ptr<Session> s, bool echo) : s_(std::move(s)), echo_(echo) {
    s_->SetHandler(this);
  }
  void Send(std::span<const uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    Pump();
  }
  void OnReadable() override {
    uint8_t buf[16384];
    while (size_t n = s_->Read(buf)) {
      if (echo_) {
        Send({buf, n});
      } else {
        got.insert(got.end(), buf, buf + n);
      }
    }
  }
  void OnWritable() override { Pump(); }
  void OnSessionError(const ErrorPtr&) override {}
  Session& GetSession() { return *s_; }
  size_t Unsent() const { return out_.size() - off_; }

  std::vector<uint8_t> got;

 private:
  void Pump() {
    while (off_ < out_.size() && s_->Writable()) {
      size_t n = std::min<size_t>(out_.size() - off_, 16384);
      s_->Write(std::span<const uint8_t>(out_).subspan(off_, n));
      off_ += n;
    }
  }
  std::unique_ptr<Session> s_;
  bool echo_;
  std::vector<uint8_t> out_;
  size_t off_ = 0;
};

class RelayTest : public ::testing::Test {
 protected:
  // Starts a relay over a fresh TCP pair and the A side of the socket pair; B stays unopened.
  void StartRelay() {
    UniqueFd relayEnd;
    TcpPair(&client_, &relayEnd);
    lt_.Run([&] {
      std::unique_ptr<Session> a = pair_.OpenA(lt_.Loop());
      ApplyRelayTuning(*a, RelayTuning{});
      session_ = a.get();
      relay_ = std::make_unique<Relay>(lt_.Loop(), std::move(relayEnd), std::move(a),
                                       [this](Relay*) { ended_ = true; });
      relay_->Start();
    });
  }
  void OpenPeer(bool echo) {
    lt_.Run([&] {
      peer_ = std::make_unique<Peer>(pair_.OpenB(lt_.Loop()), echo);
      ApplyRelayTuning(peer_->GetSession(), RelayTuning{});
    });
  }
  bool WaitEnded(std::chrono::milliseconds limit) { return WaitUntil([&] { return ended_.load(); }, limit); }
  void TearDown() override {
    lt_.Run([&] {
      relay_.reset();
      peer_.reset();
    });
  }

  LogCapture log_;
  LoopThread lt_;
  SocketPair pair_;
  UniqueFd client_;
  std::unique_ptr<Relay> relay_;
  Session* session_ = nullptr;  // the relay's, while it runs
  std::unique_ptr<Peer> peer_;
  std::atomic<bool> ended_{false};
};

TEST_F(RelayTest, CarriesBothDirectionsIntactAndEndsAfterTheClientsEnd) {
  OpenPeer(/*echo=*/true);
  StartRelay();
  const std::vector<uint8_t> up = RandomBytes(4 << 20, 1);
  std::thread writer([&] {
    size_t off = 0;
    while (off < up.size()) {
      ssize_t n = ::send(client_.get(), up.data() + off, up.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += size_t(n);
    }
  });
  std::vector<uint8_t> down(up.size());
  size_t got = 0;
  while (got < down.size()) {
    ssize_t n = ::recv(client_.get(), down.data() + got, down.size() - got, 0);
    ASSERT_GT(n, 0) << "after " << got << " bytes";
    got += size_t(n);
  }
  writer.join();
  EXPECT_TRUE(down == up) << "the echo came back altered";

  ::shutdown(client_.get(), SHUT_WR);
  ASSERT_TRUE(WaitEnded(5s));
  uint8_t b;
  EXPECT_EQ(::recv(client_.get(), &b, 1, 0), 0) << "the client's connection was not closed";
  EXPECT_EQ(log_.Lines(), kClosedLines);
}

// KCP has no end of stream: a relay that closed its session at the client's half-close would
// drop whatever the peer has not acknowledged yet.
TEST_F(RelayTest, HalfCloseWaitsUntilThePeerHasEverything) {
  StartRelay();  // nobody reads the peer's socket yet
  const std::vector<uint8_t> up = RandomBytes(100 * 1024, 2);
  ASSERT_EQ(::send(client_.get(), up.data(), up.size(), MSG_NOSIGNAL), ssize_t(up.size()));
  ::shutdown(client_.get(), SHUT_WR);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ended_) << "ended while the peer had acknowledged nothing";

  OpenPeer(/*echo=*/false);  // the peer appears late and gets the retransmissions
  ASSERT_TRUE(WaitEnded(15s));
  std::vector<uint8_t> got;
  lt_.Run([&] { got = peer_->got; });
  EXPECT_TRUE(got == up) << got.size() << " of " << up.size() << " bytes arrived";
  EXPECT_EQ(log_.Lines(), kClosedLines);
}

TEST_F(RelayTest, ResetEndsAStuckUploadAtOnce) {
  StartRelay();  // a deaf peer: the window fills and the relay stops reading the client
  ::fcntl(client_.get(), F_SETFL, O_NONBLOCK);
  std::vector<uint8_t> chunk(1 << 16, 'u');
  size_t sent = 0;
  for (;;) {
    ssize_t n = ::send(client_.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      ASSERT_LT(sent, size_t(256) << 20) << "the upload never got stuck";
      continue;
    }
    pollfd p{client_.get(), POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) break;
  }
  EXPECT_FALSE(ended_);
  linger lg{1, 0};
  ::setsockopt(client_.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  client_.reset();
  ASSERT_TRUE(WaitEnded(2s)) << "a reset did not end the stuck relay";
  EXPECT_EQ(log_.Lines(), kClosedLines);
}

// A client that does not read must hold the peer back through the session's receive window, not
// make the relay buffer what the peer sends.
TEST_F(RelayTest, SlowClientHoldsThePeerBack) {
  OpenPeer(/*echo=*/false);
  StartRelay();
  const std::vector<uint8_t> down = RandomBytes(48 << 20, 3);
  lt_.Run([&] { peer_->Send(down); });
  std::this_thread::sleep_for(1500ms);
  size_t unsent = 0, queued = 0;
  lt_.Run([&] {
    unsent = peer_->Unsent();
    queued = session_->Core().kcp().rcv_queue.size();
  });
  EXPECT_GT(unsent, 0u) << "the peer was never held back";
  EXPECT_LE(queued, 2048u) << "the session buffered beyond its receive window";

  std::vector<uint8_t> got(down.size());
  size_t n = 0;
  while (n < got.size()) {
    ssize_t r = ::recv(client_.get(), got.data() + n, got.size() - n, 0);
    ASSERT_GT(r, 0) << "after " << n << " bytes";
    n += size_t(r);
  }
  EXPECT_TRUE(got == down);
}

TEST_F(RelayTest, SessionErrorEndsTheRelay) {
  OpenPeer(/*echo=*/true);
  StartRelay();
  lt_.Run([&] { session_->PathError(Error::New("socket gone")); });
  ASSERT_TRUE(WaitEnded(2s));
  uint8_t b;
  EXPECT_EQ(::recv(client_.get(), &b, 1, 0), 0);
  EXPECT_EQ(log_.Lines(), kClosedLines);
}

}  // namespace
}  // namespace vantrel::testing
