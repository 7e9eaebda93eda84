// Start-up helpers and the accept loop's parts: the program folder, the accept back-off and the
// ownership of client threads.
#include "gateway/gateway.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "base/thread.h"
#include "gateway/fakes.h"
#include "support/threads.h"

namespace vantrel::testing {
namespace {

std::string Cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf);
}

TEST(GetCurrentPathTest, AbsoluteFolderOfTheInvocationPath) {
  const std::string cwd = Cwd();
  // The text after the last slash is dropped and the rest made absolute and normalised: "/opt/v/"
  // keeps "/opt/v", "/vantrel" keeps "/" rather than an empty string, and a backslash counts as a
  // slash.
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
  using Ms = std::chrono::milliseconds;
  // One object serves every check below, so their order matters: each expected wait depends on the
  // calls before it.
  AcceptBackoff b;
  const ErrorPtr emfile = Error::FromErrno("accept", EMFILE);
  // Doubling 640 would give 1280, so the wait is capped at 1000 and stays there.
  const Ms want[] = {Ms(5),   Ms(10),  Ms(20),  Ms(40),   Ms(80),
                     Ms(160), Ms(320), Ms(640), Ms(1000), Ms(1000)};
  for (Ms w : want) EXPECT_EQ(b.OnError(emfile), w);
  b.OnSuccess();
  // The errno values share one sequence: 5, 10, 20 across three different errors.
  EXPECT_EQ(b.OnError(Error::FromErrno("accept", ENFILE)), Ms(5));
  EXPECT_EQ(b.OnError(Error::FromErrno("accept", ENOBUFS)), Ms(10));
  EXPECT_EQ(b.OnError(Error::FromErrno("accept", ENOMEM)), Ms(20));
  // Anything else is retried at once, and starts the next exhaustion from the bottom again.
  EXPECT_EQ(b.OnError(Error::FromErrno("accept", EPROTO)), Ms(0));
  // Without the reset by EPROTO this would be 40.
  EXPECT_EQ(b.OnError(emfile), Ms(5));
}

TEST(ListenTest, LogsEachTakenPortAndGivesUpAtTheEnd) {
  std::unique_ptr<TcpListener> taken;
  // Port 0 lets the kernel pick a free port; the open listener then keeps it taken.
  ASSERT_FALSE(TcpListener::Listen(SockAddr::Loopback4(0), &taken));
  const int port = taken->Addr().Port();
  LogCapture log;
  std::unique_ptr<TcpListener> l;
  int got = 0;
  EXPECT_FALSE(ListenOnFirstFreePort(port, port, &l, &got));
  // The match is exact, so the closing "No free port" line has to come from the caller.
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"Failed on listening: listen tcp 127.0.0.1:" +
                                     std::to_string(port) + ": bind: Address already in use"});
}

}  // namespace
}  // namespace vantrel::testing
