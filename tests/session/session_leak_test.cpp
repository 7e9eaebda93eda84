// Nothing is left behind: sessions dialed, used and closed give back their descriptors and pool
// buffers, and no session costs a thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/buffer_pool.h"
#include "core_peer.h"
#include "session/tuning.h"
#include "support/udp_session.h"
#include "session_fixtures.h"
#include "support/threads.h"

namespace vantrel::testing {
namespace {

TEST(SessionLeakTest, FiveHundredSessionsLeaveThreadsDescriptorsAndPoolAsTheyWere) {
  constexpr int kRounds = 10, kOpenAtOnce = 50;
  CorePeer::Options opt;
  opt.echo = true;
  CorePeer peer(opt);
  BlockingLoops();  // its threads live for the whole process
  const int threadsBefore = SettledThreadCount();
  const int fdsBefore = OpenFdCount();
  const size_t buffersBefore = txBufferPool().Outstanding();
  const std::string msg = "ping through a fresh session";

  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::shared_ptr<UDPSession>> open;
    for (int i = 0; i < kOpenAtOnce; ++i) {
      std::shared_ptr<UDPSession> s;
      ASSERT_EQ(Dial(peer.Address(), &s), nullptr);
      ApplyRelayTuning(*s, RelayTuning{});
      s->SetNoDelay({.nodelay = 1, .interval = 10, .resend = 2, .nc = 1});
      ASSERT_EQ(s->Write(Bytes(msg)).err, nullptr);
      open.push_back(std::move(s));
    }
    for (size_t i = 0; i < open.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", session " + std::to_string(i));
      open[i]->SetDeadline(Clock::now() + kPatience);
      std::vector<uint8_t> got;
      ASSERT_EQ(ReadFull(*open[i], msg.size(), &got), nullptr);
      ASSERT_EQ(Text(got), msg);
    }
    // Fifty sessions open: one socket each, and not one thread more.
    EXPECT_EQ(ThreadCountOnceItIs(threadsBefore), threadsBefore);
    EXPECT_EQ(OpenFdCount(), fdsBefore + kOpenAtOnce);
    for (auto& s : open) ASSERT_EQ(s->Close(), nullptr);
  }
  EXPECT_EQ(ThreadCountOnceItIs(threadsBefore), threadsBefore);
  EXPECT_EQ(OpenFdCount(), fdsBefore);
  EXPECT_EQ(txBufferPool().Outstanding(), buffersBefore);
}

}  // namespace
}  // namespace vantrel::testing
