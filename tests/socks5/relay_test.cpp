// The relay: bytes intact both ways, every ending gives the same two lines in order, and nothing
// is left running afterwards, also when the client resets while the upload is stuck.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/tcp.h"
#include "base/thread.h"
#include "socks5/fakes.h"
#include "socks5/hangup_watch.h"
#include "socks5/mem_pipe.h"
#include "socks5/socks5.h"
#include "support/threads.h"

namespace vantrel::testing {
namespace {

const std::vector<std::string> kClosedLines = {"UDP connection closed", "TCP connection closed"};

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Reads from conn until `want` bytes have come or the stream ends.
std::vector<uint8_t> ReadAll(StreamConn& conn, size_t want) {
  std::vector<uint8_t> got;
  uint8_t buf[8192];
  while (got.size() < want) {
    IoResult r = conn.Read(buf);
    got.insert(got.end(), buf, buf + r.n);
    if (r.err) break;
  }
  return got;
}

// Runs Socks5Forward on its own thread; the relay's end is observable through done().
class RelayRun {
 public:
  RelayRun(std::shared_ptr<StreamConn> client, std::shared_ptr<StreamConn> session)
      : thread_(kConnThreadStack, [this, client, session]() mutable {
          Socks5Forward(std::move(client), std::move(session));
          done_ = true;
        }) {}
  bool done() const { return done_; }
  void Join() { thread_.join(); }

 private:
  std::atomic<bool> done_{false};
  Thread thread_;
};

TEST(RelayTest, CarriesBothDirectionsIntact) {
  LogCapture log;
  const int threads_before = SettledThreadCount();
  auto [client, client_srv] = MemPipe(64 * 1024);
  auto [session, peer] = MemPipe(64 * 1024);
  const auto up = RandomBytes(1 << 20, 1), down = RandomBytes(1 << 20, 2);

  RelayRun relay(client_srv, session);
  std::vector<uint8_t> peer_got, client_got;
  {
    Thread w1(kConnThreadStack, [&, c = client] { c->Write(up); });
    Thread w2(kConnThreadStack, [&, p = peer] { p->Write(down); });
    Thread r1(kConnThreadStack, [&, p = peer] { peer_got = ReadAll(*p, up.size()); });
    client_got = ReadAll(*client, down.size());
  }
  EXPECT_TRUE(peer_got == up);
  EXPECT_TRUE(client_got == down);
  EXPECT_FALSE(relay.done());

  client->Close();
  relay.Join();
  EXPECT_EQ(log.Lines(), kClosedLines);
  EXPECT_TRUE(client_srv->closed());
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(SettledThreadCount(), threads_before);
}

// Each way a relay can end: the lines, the closes and the thread count are the same.
struct Ending {
  const char* name;
  void (*end)(MemConn& client, MemConn& peer);
};
const Ending kEndings[] = {
    {"ClientCloses", [](MemConn& c, MemConn&) { c.Close(); }},
    {"ClientHalfCloses", [](MemConn& c, MemConn&) { c.CloseWrite(); }},
    {"ClientReadFails",
     [](MemConn& c, MemConn&) { c.CloseWrite(Error::New("read: connection reset by peer")); }},
    {"SessionEnds", [](MemConn&, MemConn& p) { p.Close(); }},
    {"SessionReadFails", [](MemConn&, MemConn& p) { p.CloseWrite(Error::New("timeout")); }},
    {"BothAtOnce",
     [](MemConn& c, MemConn& p) {
       c.Close();
       p.Close();
     }},
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class RelayEndingTest : public ::testing::TestWithParam<Ending> {};

TEST_P(RelayEndingTest, SameTwoLinesAndNothingLeft) {
  LogCapture log;
  const int threads_before = SettledThreadCount();
  auto [client, client_srv] = MemPipe();
  auto [session, peer] = MemPipe();
  RelayRun relay(client_srv, session);
  // A request in flight, so both copies are past their first step.
  const std::string hello = "hello";
  client->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
  EXPECT_EQ(ReadAll(*peer, hello.size()).size(), hello.size());

  GetParam().end(*client, *peer);
  relay.Join();
  EXPECT_EQ(log.Lines(), kClosedLines);
  EXPECT_TRUE(client_srv->closed());
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(SettledThreadCount(), threads_before);
}

INSTANTIATE_TEST_SUITE_P(Endings, RelayEndingTest, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayTest, HalfCloseDropsTheResponseStillToCome) {
  LogCapture log;
  auto [client, client_srv] = MemPipe();
  auto [session, peer] = MemPipe();
  client->CloseWrite();
  RelayRun relay(client_srv, session);
  relay.Join();
  const std::string late = "late response";
  EXPECT_TRUE(peer->Write({reinterpret_cast<const uint8_t*>(late.data()), late.size()}).err);
  EXPECT_TRUE(ReadAll(*client, 1).empty());
}

// A real TCP client, so that the relay can watch its socket.
class TcpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HangupWatch::Get();  // its one thread belongs to the process, not to a relay
    threads_before_ = SettledThreadCount();
    std::unique_ptr<TcpListener> l;
    ASSERT_FALSE(TcpListener::Listen(SockAddr::Loopback4(0), &l));
    client_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SockAddr addr = l->Addr();
    ASSERT_EQ(::connect(client_fd_, addr.get(), addr.len()), 0);
    ASSERT_FALSE(l->Accept(&server_));
  }
  void TearDown() override {
    if (client_fd_ >= 0) ::close(client_fd_);
  }
  void Send(const std::string& s) {
    ASSERT_EQ(::send(client_fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  std::string Recv(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(client_fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += size_t(r);
    }
    out.resize(got);
    return out;
  }
  void Reset() {
    linger lg{1, 0};
    ::setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(client_fd_);
    client_fd_ = -1;
  }

  LogCapture log_;
  int threads_before_ = 0;
  int client_fd_ = -1;
  std::shared_ptr<TcpConn> server_;
};

TEST_F(TcpRelayTest, IdleClientIsNotMistakenForGone) {
  auto [session, peer] = MemPipe();
  RelayRun relay(server_, session);
  Send("ping");
  auto got = ReadAll(*peer, 4);
  EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(relay.done());
  EXPECT_TRUE(log_.Lines().empty());
  const std::string pong = "pong";
  peer->Write({reinterpret_cast<const uint8_t*>(pong.data()), pong.size()});
  EXPECT_EQ(Recv(4), "pong");

  ::shutdown(client_fd_, SHUT_WR);
  relay.Join();
  EXPECT_EQ(log_.Lines(), kClosedLines);
  EXPECT_EQ(SettledThreadCount(), threads_before_);
}

TEST_F(TcpRelayTest, ClientResetEndsAStuckUpload) {
  // The far side takes 64 KiB and then nothing: the upstream copy blocks inside Write, the
  // downstream copy inside Read, and neither would ever read the client again.
  auto session_pair = MemPipe(64 * 1024);
  auto session = session_pair.first;
  auto peer = session_pair.second;
  RelayRun relay(server_, session);
  // More than the far side and one copy buffer take; the rest waits in the kernel.
  const std::string upload(192 * 1024, 'u');
  ssize_t sent = ::send(client_fd_, upload.data(), upload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ASSERT_GT(sent, 96 * 1024);
  ASSERT_TRUE(WaitUntil([&, p = peer] { return p->Unread() == 64 * 1024; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(relay.done());

  const auto reset_at = std::chrono::steady_clock::now();
  Reset();
  ASSERT_TRUE(WaitUntil([&] { return relay.done(); }, std::chrono::seconds(2)))
      << "the relay did not notice the reset";
  EXPECT_LT(std::chrono::steady_clock::now() - reset_at, std::chrono::seconds(2));
  relay.Join();
  EXPECT_EQ(log_.Lines(), kClosedLines);
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(SettledThreadCount(), threads_before_);
}

}  // namespace
}  // namespace vantrel::testing
