// The relay between a TCP connection and a session, on one loop: bytes intact both ways, the end
// of the client's stream waits for the peer's acknowledgements, a reset ends a stuck upload at
// once, a slow client holds the peer back instead of filling memory, and every ending gives the
// same two lines. A relay of exchanges hands its TCP side back once its filters' parts are over,
// and ends as ever when either side ends first.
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
#include "gateway/fakes.h"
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

// A stream in memory, on the loop: what the relay writes, and whether it marked its end or reset
// it, are kept; what the test delivers is read, then the peer's end.
class FakeStream final : public Conduit {
 public:
  void SetHandler(SessionHandler* h) override { handler_ = h; }
  size_t Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(0, n);
    return n;
  }
  size_t Write(std::span<const std::span<const uint8_t>> bufs) override {
    size_t n = 0;
    for (std::span<const uint8_t> b : bufs) {
      written.append(reinterpret_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  bool Readable() const override { return !in_.empty() || peerEnd_; }
  bool Writable() const override { return true; }
  int WaitSnd() const override { return 0; }
  void Close() override { closed = true; }
  bool HeardPeer() const override { return true; }
  ErrorPtr Failure() const override { return nullptr; }
  bool CarriesEnd() const override { return true; }
  void EndWrite() override { endWritten = true; }
  bool PeerEnded() const override { return peerEnd_ && in_.empty(); }
  void Reset() override { reset = true; }

  void Deliver(const std::string& bytes, bool end) {
    in_ += bytes;
    peerEnd_ = peerEnd_ || end;
    if (handler_) handler_->OnReadable();
  }

  std::string written;
  bool endWritten = false, closed = false, reset = false;

 private:
  SessionHandler* handler_ = nullptr;
  std::string in_;
  bool peerEnd_ = false;
};

class RelayExchangeTest : public ::testing::Test {
 protected:
  // A relay of exchanges whose request is the client's first `upBytes` bytes and whose response
  // the stream's first `downBytes`.
  void Start(size_t upBytes, size_t downBytes) {
    UniqueFd relayEnd;
    TcpPair(&client_, &relayEnd);
    timeval tv{5, 0};
    ::setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    lt_.Run([&] {
      auto s = std::make_unique<FakeStream>();
      stream_ = s.get();
      relay_ = std::make_unique<Relay>(lt_.Loop(), std::move(relayEnd), std::move(s),
                                       [this](Relay*) { ended_ = true; });
      relay_->SetUpFilter([left = upBytes](std::span<const uint8_t> in, bool* last) mutable {
        const size_t take = std::min(left, in.size());
        left -= take;
        *last = left == 0;
        return take;
      });
      relay_->SetDownFilter(
          [left = downBytes](std::span<const uint8_t> in, std::vector<uint8_t>* out) mutable {
            const size_t take = std::min(left, in.size());
            out->insert(out->end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
            left -= take;
            return left == 0 ? Relay::Filtered::kDone : Relay::Filtered::kMore;
          });
      relay_->SetHandBack([this](UniqueFd fd, std::vector<uint8_t> held) {
        back_ = std::move(fd);
        held_ = std::string(held.begin(), held.end());
        handedBack_ = true;
      });
      relay_->Start();
    });
  }
  void TearDown() override {
    lt_.Run([&] { relay_.reset(); });
  }
  void Send(const std::string& s) {
    ASSERT_EQ(::send(client_.get(), s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  std::string Recv(size_t n) {
    std::string got(n, '\0');
    const ssize_t r = ::recv(client_.get(), got.data(), n, MSG_WAITALL);
    got.resize(r > 0 ? size_t(r) : 0);
    return got;
  }
  std::string Written() {
    std::string w;
    lt_.Run([&] { w = stream_->written; });
    return w;
  }
  void Deliver(const std::string& bytes, bool end) {
    lt_.Run([&] { stream_->Deliver(bytes, end); });
  }

  LogCapture log_;
  LoopThread lt_;
  UniqueFd client_;
  std::unique_ptr<Relay> relay_;
  FakeStream* stream_ = nullptr;  // the relay's; loop only
  std::atomic<bool> ended_{false}, handedBack_{false};
  UniqueFd back_;     // what the relay handed back
  std::string held_;  // with it
};

TEST_F(RelayExchangeTest, HandsTheConnectionBackOnceBothPartsAreOver) {
  Start(3, 8);
  Send("REQNEXT");  // the request, and the client's next one behind it
  ASSERT_TRUE(WaitUntil([&] { return Written() == "REQ"; })) << Written();
  Deliver("RESPONSEtrailing junk", false);
  EXPECT_EQ(Recv(8), "RESPONSE");
  ASSERT_TRUE(WaitUntil([&] { return handedBack_.load(); }));
  EXPECT_EQ(held_, "NEXT");
  EXPECT_EQ(Written(), "REQ") << "the next request went to the stream";
  // The connection is open both ways for whoever takes it next: nothing more came, no end either.
  uint8_t b;
  EXPECT_EQ(::recv(client_.get(), &b, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(::send(back_.get(), "more", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(Recv(4), "more");
  // The stream ends by itself: its end is marked, and once the peer's comes it closes quietly.
  bool endWritten = false;
  lt_.Run([&] { endWritten = stream_->endWritten; });
  EXPECT_TRUE(endWritten);
  EXPECT_FALSE(ended_);
  Deliver("", true);
  ASSERT_TRUE(WaitUntil([&] { return ended_.load(); }));
  lt_.Run([&] {
    EXPECT_TRUE(stream_->closed);
    EXPECT_FALSE(stream_->reset);
  });
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"UDP connection closed"});
}

// The client ends before its request is whole: there is no next exchange, and the connection
// closes after the response.
TEST_F(RelayExchangeTest, AClientThatEndsFirstIsClosedAfterTheResponse) {
  Start(3, 8);
  Send("RE");
  ::shutdown(client_.get(), SHUT_WR);
  ASSERT_TRUE(WaitUntil([&] {
    bool e = false;
    lt_.Run([&] { e = stream_->endWritten; });
    return e;
  }));
  Deliver("RESPONSE", false);
  EXPECT_EQ(Recv(8), "RESPONSE");
  uint8_t b;
  EXPECT_EQ(::recv(client_.get(), &b, 1, 0), 0) << "the connection was not closed";
  Deliver("", true);
  ASSERT_TRUE(WaitUntil([&] { return ended_.load(); }));
  EXPECT_FALSE(handedBack_);
  EXPECT_EQ(log_.Lines(), kClosedLines);
}

// The peer ends before its response is whole: the client sees the end (a cut-off response is not
// taken for a whole one), and what it sent past its request goes nowhere.
TEST_F(RelayExchangeTest, APeerThatEndsFirstClosesTheConnection) {
  Start(3, 8);
  Send("REQNEXT");
  ASSERT_TRUE(WaitUntil([&] { return Written() == "REQ"; }));
  Deliver("RESP", true);
  EXPECT_EQ(Recv(4), "RESP");
  uint8_t b;
  EXPECT_EQ(::recv(client_.get(), &b, 1, 0), 0) << "the connection was not closed";
  Send(std::string(200 * 1024, 'x'));  // read and dropped: more than the hold takes
  EXPECT_FALSE(ended_);
  ::shutdown(client_.get(), SHUT_WR);
  ASSERT_TRUE(WaitUntil([&] { return ended_.load(); }));
  EXPECT_FALSE(handedBack_);
  EXPECT_EQ(Written(), "REQ");
  EXPECT_EQ(log_.Lines(), kClosedLines);
}

}  // namespace
}  // namespace vantrel::testing
