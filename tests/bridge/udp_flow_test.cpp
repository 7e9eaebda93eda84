// An exit's UDP flows: which replies a flow takes (only from addresses it sent to, or any with
// --udp-any-source), how long an idle flow lives (10 s when it only did DNS, else 60 s), both on
// a flow over an association pair on virtual time; and the per-association cap, through a
// gateway and an exit, with real SOCKS5 UDP clients.
#include "bridge/udp_flow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "bridge/tunnel_rig.h"
#include "gateway/fakes.h"
#include "kcp/udp_counters.h"
#include "support/loop_fixture.h"
#include "support/manual_clock.h"
#include "tunnel/tunnel_request.h"

namespace vantrel::bridge {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::LogCapture;
using vantrel::testing::LoopThread;
using vantrel::testing::SocketPair;
using vantrel::testing::WaitUntil;

// A UDP socket bound to `ip` (any 127.x address), port chosen by the system.
UniqueFd BoundUdp(const char* ip, SockAddr* local) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, ip, &in.sin_addr), 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&in), sizeof in), 0);
  *local->MutableLen() = sizeof(sockaddr_storage);
  ::getsockname(fd.get(), local->Get(), local->MutableLen());
  return fd;
}

// [IPv4 address][port] as the tunnel carries it, then `data`.
std::vector<uint8_t> Addressed(const SockAddr& to, const std::string& data) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(to.Get());
  const auto* ip = reinterpret_cast<const uint8_t*>(&in->sin_addr);
  std::vector<uint8_t> v = {1, ip[0], ip[1], ip[2], ip[3], static_cast<uint8_t>(to.Port() >> 8),
                            static_cast<uint8_t>(to.Port())};
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

SockAddr V4(const char* ip, uint16_t port) {
  SockAddr a;
  EXPECT_TRUE(SockAddr::ParseNumeric(std::string(ip) + ":" + std::to_string(port), &a));
  return a;
}

// One flow at the exit's end of an association pair on a loop of virtual time: the gateway's
// end sends datagrams on the flow and keeps what comes back (address and data as carried).
class UdpFlowTest : public ::testing::Test {
 protected:
  UdpFlowTest() { clock_.Drive(lt_.Loop()); }
  void TearDown() override { Reset(); }

  // Ends the flow and the pair, for another case.
  void Reset() {
    lt_.Run([&] {
      flow_.reset();
      control_.reset();
      accepted_.reset();
      gateway_.reset();
      exit_.reset();
    });
    // Behind the flow's last report, which comes on a later turn.
    lt_.Run([&] {
      heard_.clear();
      ended_.reset();
    });
  }

  // f's value, computed on the loop.
  template <typename F>
  auto Run(F f) {
    decltype(f()) v{};
    lt_.Run([&] { v = f(); });
    return v;
  }

  // Opens the pair and the flow; true once the gateway's end has the exit's answer.
  bool Start(const UdpFlowSettings& settings) {
    lt_.Run([&] {
      SocketPair pair;
      CoreOptions a, b;
      a.streams = CoreOptions::Streams::kOpen;
      b.streams = CoreOptions::Streams::kAccept;
      std::unique_ptr<Session> sa, sb;
      ASSERT_EQ(Session::Open(lt_.Loop(), std::move(pair.a), pair.addrB, std::move(a), &sa),
                nullptr);
      ASSERT_EQ(Session::Open(lt_.Loop(), std::move(pair.b), pair.addrA, std::move(b), &sb),
                nullptr);
      for (Session* s : {sa.get(), sb.get()}) {
        s->SetStreamMode(true);
        s->SetNoDelay({1, 10, 2, 1});
      }
      gateway_ = std::make_shared<Association>(std::move(sa));
      exit_ = std::make_shared<Association>(std::move(sb));
      exit_->SetOnStream([this](std::unique_ptr<Stream> s) { accepted_ = std::move(s); });
      control_ = gateway_->Open();
      const uint8_t request[] = {kTunnelUdpVersion, kTunnelUdpFlow};
      control_->Write(request);
      gateway_->SetFlowHandler(control_->Id(), [this](std::span<const uint8_t> d) {
        heard_.emplace_back(d.begin(), d.end());
      });
    });
    if (!clock_.AdvanceUntil([&] { return Run([&] { return accepted_ != nullptr; }); }, 2s)) {
      return false;
    }
    lt_.Run([&] {
      flow_ = std::make_unique<UdpFlow>(lt_.Loop(), std::move(accepted_), settings, "gateway",
                                        [this](const std::string& why) { ended_ = why; });
      EXPECT_EQ(flow_->Open(), nullptr);
    });
    return clock_.AdvanceUntil([&] { return Run([&] { return Answered(); }); }, 2s);
  }
  void Send(const SockAddr& to, const std::string& data) {
    lt_.Run([&] { gateway_->SendDatagram(control_->Id(), Addressed(to, data)); });
  }
  // What the gateway heard, as "address|data" with the address in text.
  std::vector<std::string> Heard() {
    std::vector<std::string> out;
    lt_.Run([&] {
      for (const std::vector<uint8_t>& d : heard_) {
        TunnelDestination from;
        size_t used = 0;
        const char* why = "";
        EXPECT_EQ(ParseTunnelAddress(d, &from, &used, &why), ParseResult::kOk);
        out.push_back(from.HostPort() + "|" + std::string(d.begin() + used, d.end()));
      }
    });
    return out;
  }
  std::optional<std::string> Ended() {
    return Run([&] { return ended_; });
  }

  ManualClock clock_;
  LoopThread lt_{clock_};

 private:
  bool Answered() {
    uint8_t reply[kTunnelReplyLen];
    return control_->Read(reply) == kTunnelReplyLen && reply[0] == kTunnelUdpVersion &&
           reply[1] == kReplySucceeded;
  }

  // Loop thread only.
  std::shared_ptr<Association> gateway_, exit_;
  std::unique_ptr<Stream> control_, accepted_;
  std::unique_ptr<UdpFlow> flow_;
  std::vector<std::vector<uint8_t>> heard_;
  std::optional<std::string> ended_;
};

// Replies come only from the addresses the flow sent to (any port of them): a datagram from
// another address is dropped and counted. With any source, it is delivered.
TEST_F(UdpFlowTest, RepliesComeOnlyFromAddressesSentToUnlessAnySource) {
  for (bool anySource : {false, true}) {
    SCOPED_TRACE(anySource ? "any source" : "address-restricted");
    Reset();
    UdpFlowSettings settings;
    settings.anySource = anySource;
    ASSERT_TRUE(Start(settings));
    SockAddr destAddr, otherPortAddr, strangerAddr;
    UniqueFd dest = BoundUdp("127.0.0.1", &destAddr);
    UniqueFd otherPort = BoundUdp("127.0.0.1", &otherPortAddr);  // the same address
    UniqueFd stranger = BoundUdp("127.0.0.2", &strangerAddr);
    Send(destAddr, "ping");
    SockAddr flowAddr;
    char buf[64];
    ASSERT_TRUE(clock_.AdvanceUntil([&] {
      *flowAddr.MutableLen() = sizeof(sockaddr_storage);
      return ::recvfrom(dest.get(), buf, sizeof buf, MSG_DONTWAIT, flowAddr.Get(),
                        flowAddr.MutableLen()) == 4;
    }, 2s));
    const SockAddr flowAt = V4("127.0.0.1", flowAddr.Port());
    const uint64_t foreignBefore = SharedUdpCounters().droppedForeignSource.load();
    // In this order on the flow's one socket: when the last has come, the others were read.
    ::sendto(stranger.get(), "stranger", 8, 0, flowAt.Get(), flowAt.Len());
    ::sendto(otherPort.get(), "other port", 10, 0, flowAt.Get(), flowAt.Len());
    ::sendto(dest.get(), "pong", 4, 0, flowAt.Get(), flowAt.Len());
    const std::string pong = destAddr.ToString() + "|pong";
    ASSERT_TRUE(clock_.AdvanceUntil([&] {
      const std::vector<std::string> h = Heard();
      return !h.empty() && h.back() == pong;
    }, 2s));
    std::vector<std::string> want;
    if (anySource) want.push_back(strangerAddr.ToString() + "|stranger");
    want.push_back(otherPortAddr.ToString() + "|other port");
    want.push_back(pong);
    EXPECT_EQ(Heard(), want);
    EXPECT_EQ(SharedUdpCounters().droppedForeignSource.load() - foreignBefore, anySource ? 0u : 1u);
    EXPECT_FALSE(Ended().has_value());
  }
}

// A flow that sent only to port 53 ends after 10 s without a datagram; one that sent anywhere
// else too, or nothing yet, after 60 s. A reply keeps a flow open as a datagram sent does.
TEST_F(UdpFlowTest, AFlowThatOnlyDidDnsEndsAfterTenSecondsIdleAnyOtherAfterSixty) {
  struct Case {
    const char* name;
    std::vector<uint16_t> ports;  // sent to, in order, on 127.0.0.99 (where nothing answers)
    std::chrono::seconds idle;
  } cases[] = {
      {"only DNS", {53, 53}, 10s},
      {"DNS, then another port", {53, 5353}, 60s},
      {"another port, then DNS", {5353, 53}, 60s},
      {"nothing sent", {}, 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_TRUE(Start(UdpFlowSettings{}));
    for (uint16_t port : c.ports) {
      clock_.Advance(3s);  // each datagram re-arms the idle time
      Send(V4("127.0.0.99", port), "query");
    }
    const TimePoint last = clock_.Now();
    ASSERT_TRUE(clock_.AdvanceUntil([&] { return Ended().has_value(); }, 70s));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - last);
    // The flow armed its idle time when it opened, a moment before `last` when it sent nothing.
    EXPECT_GE(after, c.idle - 50ms);
    EXPECT_LE(after, c.idle + 500ms);
    EXPECT_EQ(*Ended(), "no datagram either way for " + std::to_string(c.idle.count()) + " s");
  }
}

// Answers every datagram with the same bytes, on a thread of its own, until destroyed.
class UdpEcho {
 public:
  UdpEcho() : fd_(BoundUdp("127.0.0.1", &addr_)) {
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        SockAddr from;
        *from.MutableLen() = sizeof(sockaddr_storage);
        const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, from.Get(), from.MutableLen());
        if (n >= 0) ::sendto(fd_.get(), buf, size_t(n), 0, from.Get(), from.Len());
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }
  const SockAddr& Addr() const { return addr_; }

 private:
  SockAddr addr_;
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A SOCKS5 UDP ASSOCIATE through the gateway at `proxy`: its control connection, its datagram
// socket and the relay's address. code is the reply's (-1: none came within 5 s).
struct UdpClient {
  UniqueFd tcp, udp;
  SockAddr relay, local;
  int code = -1;

  explicit UdpClient(const SockAddr& proxy) {
    udp = BoundUdp("127.0.0.1", &local);
    const timeval limit{5, 0};
    ::setsockopt(udp.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    tcp = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(tcp.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(tcp.get(), proxy.Get(), proxy.Len()) != 0) return;
    const uint8_t greeting[] = {5, 1, 0};
    uint8_t got[10];
    if (::send(tcp.get(), greeting, sizeof greeting, MSG_NOSIGNAL) != 3) return;
    if (::recv(tcp.get(), got, 2, MSG_WAITALL) != 2) return;
    // The address the datagrams will come from.
    const uint8_t request[] = {5, 3, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(local.Port() >> 8),
                               static_cast<uint8_t>(local.Port())};
    if (::send(tcp.get(), request, sizeof request, MSG_NOSIGNAL) != sizeof request) return;
    if (::recv(tcp.get(), got, sizeof got, MSG_WAITALL) < 2) return;
    code = got[1];
    if (code == 0) relay = V4("127.0.0.1", static_cast<uint16_t>(got[8] << 8 | got[9]));
  }
  // Sends `data` to `to` through the relay; what came back within 5 s ("" when nothing).
  std::string Echo(const SockAddr& to, const std::string& data) {
    std::vector<uint8_t> d = {0, 0, 0};
    const std::vector<uint8_t> rest = Addressed(to, data);
    d.insert(d.end(), rest.begin(), rest.end());
    ::sendto(udp.get(), d.data(), d.size(), 0, relay.Get(), relay.Len());
    char buf[2048];
    const ssize_t n = ::recv(udp.get(), buf, sizeof buf, 0);
    return n > 10 ? std::string(buf + 10, size_t(n) - 10) : "";
  }
};

// At the association's cap, a new flow is refused (general failure to its client) and counted,
// with one line however many come; the flows open go on; once one ends, a new one is taken.
TEST(UdpFlowCapTest, AFlowOverTheCapIsRefusedAndCountedAndTheOthersGoOn) {
  LogCapture log;
  UdpEcho echo;
  TunnelRig rig(TunnelRigOptions{.ports = {echo.Addr().Port()}, .maxUdpFlows = 2});
  const uint64_t refusedBefore = SharedUdpCounters().flowsRefused.load();
  std::vector<std::unique_ptr<UdpClient>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<UdpClient>(rig.proxy));
    ASSERT_EQ(open.back()->code, 0);
  }
  for (int i = 0; i < 2; ++i) {
    UdpClient over(rig.proxy);
    EXPECT_EQ(over.code, kReplyGeneralFailure);
  }
  EXPECT_EQ(SharedUdpCounters().flowsRefused.load() - refusedBefore, 2u);
  EXPECT_EQ(log.Count("Refused UDP flow from 127\\.0\\.0\\.1:\\d+: 2 flows open on its "
                      "association"),
            1u)
      << log.Text();
  // The gateway logs its line right behind the reply.
  EXPECT_TRUE(WaitUntil([&] {
    return log.Count("Connection error:  UDP associate: general failure \\(the bridge's "
                     "answer\\)") == 2;
  }, 2s)) << log.Text();
  for (auto& c : open) EXPECT_EQ(c->Echo(echo.Addr(), "still here"), "still here");
  open.pop_back();  // its control connection closes: the flow ends at both ends
  ASSERT_TRUE(WaitUntil([&] { return log.Count("UDP flow from .* ended: .*") == 1; }, 5s))
      << log.Text();
  UdpClient again(rig.proxy);
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(again.Echo(echo.Addr(), "taken"), "taken");
}

}  // namespace
}  // namespace vantrel::bridge
