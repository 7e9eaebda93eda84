// One Client on a real socket, as the gateway makes it, for what HTTP clients get when they do not
// finish their head, and how the connection ends after the gateway's own answer. The first byte
// chooses the protocol; everything that cannot start a method stays SOCKS5.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <string>

#include "base/clock.h"
#include "base/resolver.h"
#include "base/tcp.h"
#include "gateway/client.h"
#include "gateway/fakes.h"
#include "support/loop_fixture.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto kShortTimeout = 300ms;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<TcpListener> l;
    ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &l), nullptr);
    peer_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{10, 0};
    ::setsockopt(peer_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(peer_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const SockAddr to = l->Addr();
    ASSERT_EQ(::connect(peer_.get(), to.Get(), to.Len()), 0);
    UniqueFd gatewaysEnd(::accept4(l->Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    ASSERT_TRUE(gatewaysEnd.Valid());
    lt_.Run([&] {
      client_ = std::make_shared<Client>(
          lt_.Loop(), std::move(gatewaysEnd), &resolver_,
          [this](Client*) {
            client_.reset();
            ended_ = true;
          },
          kShortTimeout);
      client_->Start();
    });
  }
  void TearDown() override {
    lt_.Run([&] {
      if (client_) client_->Stop();
    });
    WaitUntil([&] { return ended_.load(); });
  }
  bool Send(const std::string& bytes) {
    return ::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the gateway closes; *ended is false when it did not (or reset instead).
  std::string ReadToEnd(bool* ended) {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t r = ::recv(peer_.get(), buf, sizeof buf, 0);
      if (r <= 0) {
        *ended = r == 0;
        return got;
      }
      got.append(buf, size_t(r));
    }
  }

  LogCapture log_;
  LoopThread lt_;
  Resolver resolver_{1};
  UniqueFd peer_;
  std::shared_ptr<Client> client_;  // loop only
  std::atomic<bool> ended_{false};
};

struct EndCase {
  const char* name;
  std::string input;
  bool halfClose;     // else silence until the deadline
  std::string reply;  // all the client gets
  std::string log;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class HttpClientEndTest : public HttpClientTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(HttpClientEndTest, OneLineAndTheConnectionClosed) {
  const EndCase& c = GetParam();
  const auto t0 = Clock::now();
  ASSERT_TRUE(Send(c.input));
  if (c.halfClose) ::shutdown(peer_.get(), SHUT_WR);
  bool ended = false;
  EXPECT_EQ(ReadToEnd(&ended), c.reply);
  EXPECT_TRUE(ended) << "the gateway did not close the connection";
  ASSERT_TRUE(WaitUntil([&] { return ended_.load(); }));
  if (!c.halfClose) {
    EXPECT_GE(Clock::now() - t0, kShortTimeout) << "closed before its time";
  }
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{c.log});
}

const EndCase kEndCases[] = {
    {"HeadNotFinishedInTime", "GET http://h/ HTTP/1.1\r\nHost: h\r\n", false,
     "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Content-Length: 30\r\nConnection: close\r\n\r\nReading request head: timeout\n",
     "HTTP error: Reading request head: timeout"},
    {"HalfClosedMidHead", "GET http://h/ HTTP/1.1\r\n", true,
     "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Content-Length: 37\r\nConnection: close\r\n\r\nReading request head: unexpected EOF\n",
     "HTTP error: Reading request head: unexpected EOF"},
    // Not a method's first letter: the SOCKS5 negotiation's own failure, as before.
    {"Socks4", "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, true, "",
     "Auth error: Invalid socks version"},
    {"LowerCaseMethod", "get http://h/ HTTP/1.1\r\n\r\n", true, "",
     "Auth error: Invalid socks version"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HttpClientEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The gateway answers before it has read all the client sent: closing outright would reset the
// connection and could take the answer with it. The client gets the whole answer, then the end.
TEST_F(HttpClientTest, AnAnswerSurvivesBytesTheGatewayNeverRead) {
  ASSERT_TRUE(Send("NONSENSE\r\n\r\n" + std::string(200 * 1024, 'x')));
  const std::string answer = HttpErrorResponse(400, "Invalid request line", false);
  std::string got(answer.size(), '\0');
  ASSERT_EQ(::recv(peer_.get(), got.data(), got.size(), MSG_WAITALL), ssize_t(answer.size()));
  EXPECT_EQ(got, answer);
  bool ended = false;
  EXPECT_EQ(ReadToEnd(&ended), "");
  EXPECT_TRUE(ended);
  // A client that keeps its end open, still sending, is closed all the same once the linger is
  // over.
  const auto t0 = Clock::now();
  EXPECT_TRUE(Send(std::string(1000, 'y')));
  EXPECT_TRUE(WaitUntil([&] { return ended_.load(); }, kHttpCloseLinger + 2s));
  EXPECT_GE(Clock::now() - t0, kHttpCloseLinger - 500ms);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"HTTP error: Invalid request line"});
}

}  // namespace
}  // namespace vantrel::testing
