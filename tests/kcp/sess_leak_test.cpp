// Nothing is left behind: sessions dialed, used and closed give back their threads and buffers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/buffer_pool.h"
#include "base/thread.h"
#include "kcp/sess.h"
#include "kcp/timedsched.h"
#include "kcp_peer.h"
#include "support/threads.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(SessionLeakTest, ThousandSessionsLeaveThreadsAndPoolAsTheyWere) {
  sessionSched();  // its workers live for the whole process
  const int threadsBefore = SettledThreadCount();
  const size_t buffersBefore = txBufferPool().Outstanding();
  {
    KcpPeer::Options opt;
    opt.echo = true;
    KcpPeer peer(opt);
    std::vector<std::weak_ptr<UDPSession>> closed;
    const std::string msg = "ping through a fresh session";
    for (int i = 0; i < 1000; ++i) {
      std::shared_ptr<UDPSession> s;
      ASSERT_EQ(Dial(peer.Address(), &s), nullptr);
      ApplyRelayTuning(*s);
      s->SetNoDelay(1, 10, 2, 1);
      s->SetDeadline(Clock::now() + 20s);
      ASSERT_EQ(s->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).err, nullptr);
      std::vector<uint8_t> buf(64);
      size_t got = 0;
      while (got < msg.size()) {
        IoResult r = s->Read(std::span(buf).subspan(got));
        ASSERT_EQ(r.err, nullptr) << "session " << i << ": " << r.err->text();
        got += r.n;
      }
      ASSERT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got)), msg);
      ASSERT_EQ(s->Close(), nullptr);
      closed.push_back(s);
    }
    // Each update chain lets go of its session at its next pass.
    auto until = Clock::now() + 30s;
    for (auto& w : closed) {
      while (!w.expired() && Clock::now() < until) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(w.expired());
    }
  }  // the peer, its thread and its control blocks go here
  EXPECT_EQ(SettledThreadCount(), threadsBefore);
  EXPECT_EQ(txBufferPool().Outstanding(), buffersBefore);
}

}  // namespace
}  // namespace vantrel
