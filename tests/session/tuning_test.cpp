// The relay tuning as it reaches a session: the standard profile is the tuning both programs have
// always sent with (a change here changes the wire for every user who sets nothing), and a
// socket buffer of 0 leaves the sockets to the system.
#include "session/tuning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

// Records every setter call as text, in order.
struct RecordingSession {
  std::vector<std::string> calls;
  void SetStreamMode(bool on) { calls.push_back("stream " + std::to_string(on)); }
  void SetWindowSize(int snd, int rcv) {
    calls.push_back("window " + std::to_string(snd) + " " + std::to_string(rcv));
  }
  ErrorPtr SetReadBuffer(int bytes) {
    calls.push_back("rcvbuf " + std::to_string(bytes));
    return nullptr;
  }
  ErrorPtr SetWriteBuffer(int bytes) {
    calls.push_back("sndbuf " + std::to_string(bytes));
    return nullptr;
  }
  void SetNoDelay(const NoDelayTuning& t) {
    calls.push_back("nodelay " + std::to_string(t.nodelay) + " " + std::to_string(t.interval) +
                    " " + std::to_string(t.resend) + " " + std::to_string(t.nc));
  }
  bool SetMtu(int mtu) {
    calls.push_back("mtu " + std::to_string(mtu));
    return true;
  }
  void SetACKNoDelay(bool on) { calls.push_back("acknodelay " + std::to_string(on)); }
  void SetPacing(bool on) { calls.push_back("pacing " + std::to_string(on)); }
  bool SetFec(int data, int parity) {
    calls.push_back("fec " + std::to_string(data) + " " + std::to_string(parity));
    return true;
  }
  bool SetAdaptiveFec(bool on) {
    calls.push_back("adaptivefec " + std::to_string(on));
    return true;
  }
};

struct Case {
  const char* name;
  RelayTuning tuning;
  std::vector<std::string> calls;
};

RelayTuning WithoutSocketBuffers() {
  RelayTuning t;
  t.socketBuffer = 0;
  return t;
}

RelayTuning FixedFec() {
  RelayTuning t;
  t.socketBuffer = 0;
  t.dataShards = 10;
  t.parityShards = 3;
  return t;
}

class ApplyRelayTuningTest : public testing::TestWithParam<Case> {};

TEST_P(ApplyRelayTuningTest, ReachesTheSession) {
  RecordingSession s;
  ApplyRelayTuning(s, GetParam().tuning);
  EXPECT_EQ(s.calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ApplyRelayTuningTest,
    testing::Values(
        // What the gateway and the bridge sent with before tuning could be chosen.
        Case{"Standard",
             ProfileTuning(TuningProfile::kStandard),
             {"stream 1", "window 2048 2048", "rcvbuf 4194304", "sndbuf 4194304",
              "nodelay 1 30 2 1", "mtu 1400", "acknodelay 0"}},
        Case{"Fast",
             ProfileTuning(TuningProfile::kFast),
             {"stream 1", "window 8192 8192", "rcvbuf 8388608", "sndbuf 8388608",
              "nodelay 1 10 2 1", "mtu 1400", "acknodelay 1", "pacing 1", "adaptivefec 1"}},
        Case{"FixedFec",
             FixedFec(),
             {"stream 1", "window 2048 2048", "nodelay 1 30 2 1", "mtu 1400", "acknodelay 0",
              "fec 10 3"}},
        Case{"SystemSocketBuffers",
             WithoutSocketBuffers(),
             {"stream 1", "window 2048 2048", "nodelay 1 30 2 1", "mtu 1400", "acknodelay 0"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ProfileTuningTest, StandardIsTheDefaultAndSendsNoParity) {
  const RelayTuning standard = ProfileTuning(TuningProfile::kStandard);
  EXPECT_EQ(standard, RelayTuning{});
  EXPECT_FALSE(standard.adaptiveFec);
  EXPECT_EQ(standard.dataShards + standard.parityShards, 0);
  EXPECT_TRUE(ProfileTuning(TuningProfile::kFast).adaptiveFec);
}

}  // namespace
}  // namespace vantrel
