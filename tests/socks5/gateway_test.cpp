// Start-up helpers and the accept loop's parts: the program folder, the accept back-off and the
// ownership of client threads.
#include "socks5/gateway.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "base/thread.h"
#include "socks5/fakes.h"
#include "support/threads.h"

namespace vantrel::testing {
namespace {

std::string Cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf);
}

TEST(GetCurrentPathTest, AbsoluteFolderOfTheInvocationPath) {
  const std::string cwd = Cwd();
  const struct {
    std::string argv0, want;
  } cases[] = {
      {"vantrel", cwd},
      {"", cwd},
      {"./vantrel", cwd},
      {"bin/vantrel", cwd + "/bin"},
      {"bin//./x/../vantrel", cwd + "/bin"},
      {"/usr/local/bin/vantrel", "/usr/local/bin"},
      {"/vantrel", "/"},
      {"/opt/v/", "/opt/v"},
      {"a\\b/vantrel", cwd + "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetCurrentPath(c.argv0), c.want) << c.argv0;
}

TEST(AcceptBackoffTest, GrowsOnlyForResourceExhaustion) {
  using ms = std::chrono::milliseconds;
  AcceptBackoff b;
  const ErrorPtr emfile = Error::FromErrno("accept", EMFILE);
  const ms want[] = {ms(5),   ms(10),  ms(20),  ms(40),   ms(80),
                     ms(160), ms(320), ms(640), ms(1000), ms(1000)};
  for (ms w : want) EXPECT_EQ(b.OnError(emfile), w);
  b.OnSuccess();
  EXPECT_EQ(b.OnError(Error::FromErrno("accept", ENFILE)), ms(5));
  EXPECT_EQ(b.OnError(Error::FromErrno("accept", ENOBUFS)), ms(10));
  EXPECT_EQ(b.OnError(Error::FromErrno("accept", ENOMEM)), ms(20));
  // Anything else is retried at once, and starts the next exhaustion from the bottom again.
  EXPECT_EQ(b.OnError(Error::FromErrno("accept", EPROTO)), ms(0));
  EXPECT_EQ(b.OnError(emfile), ms(5));
}

TEST(ListenTest, LogsEachTakenPortAndGivesUpAtTheEnd) {
  std::unique_ptr<TcpListener> taken;
  ASSERT_FALSE(TcpListener::Listen(SockAddr::Loopback4(0), &taken));
  const int port = taken->Addr().port();
  LogCapture log;
  std::unique_ptr<TcpListener> l;
  int got = 0;
  EXPECT_FALSE(ListenOnFirstFreePort(port, port, &l, &got));
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"Failed on listening: listen tcp 127.0.0.1:" +
                                     std::to_string(port) + ": bind: Address already in use"});
}

}  // namespace
}  // namespace vantrel::testing
