// UdpSocket over loopback. Every combination of offload (UDP_SEGMENT / UDP_GRO on or off) and
// system call (batched or one datagram per call) must carry exactly the same datagrams.
#include "base/udp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

struct Mode {
  const char* name;
  bool offload;
  bool batched;
};
constexpr Mode kModes[] = {{"Offload", true, true},
                           {"OffloadOneCall", true, false},
                           {"NoOffload", false, true},
                           {"NoOffloadOneCall", false, false}};

// Sets the process-wide seam for one mode and restores it whatever the test does.
class ModeScope {
 public:
  explicit ModeScope(const Mode& m) {
    udpfaults::DisableOffload(!m.offload);
    if (!m.batched) {
      udpfaults::FailSendmmsg(ENOSYS);
      udpfaults::FailRecvmmsg(ENOSYS);
    }
  }
  ~ModeScope() {
    udpfaults::DisableOffload(false);
    udpfaults::FailSendmmsg(0);
    udpfaults::FailRecvmmsg(0);
    udpfaults::LimitSendmmsg(0);
  }
};

SockAddr Addr(const std::string& hostport) {
  SockAddr a;
  EXPECT_TRUE(SockAddr::ParseNumeric(hostport, &a)) << hostport;
  return a;
}

SockAddr WithHost(const char* host, uint16_t port) {
  return Addr(std::string(host) + ":" + std::to_string(port));
}

// Bytes that differ for every (length, seed), so a datagram cut, merged or swapped shows.
std::vector<uint8_t> Pattern(size_t len, uint32_t seed) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed * 131 + (seed >> 8) + i * 7);
  return v;
}

struct Got {
  std::vector<uint8_t> data;
  SockAddr from, to;
};

class SocketFixture {
 protected:
  std::unique_ptr<UdpSocket> MustBind(const std::string& local) {
    std::unique_ptr<UdpSocket> s;
    ErrorPtr err = UdpSocket::Bind(Addr(local), &s);
    EXPECT_EQ(err, nullptr) << local << ": " << (err ? err->Text() : "");
    // Room for a whole burst: loopback drops at a full receiver rather than push back.
    if (s) {
      EXPECT_EQ(s->SetReadBuffer(4 << 20), nullptr);
    }
    return s;
  }

  PoolBuffer Datagram(const std::vector<uint8_t>& bytes) {
    PoolBuffer b = pool_.Get(bytes.size());
    if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
    return b;
  }

  // Receives until `want` datagrams came (or 5 s passed), then makes sure no more follow.
  std::vector<Got> ReceiveN(UdpSocket& s, size_t want) {
    std::vector<Got> got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      ErrorPtr err;
      size_t n = s.Receive(&batch_, &err);
      EXPECT_EQ(err, nullptr) << err->Text();
      if (err) break;
      EXPECT_EQ(n, batch_.Datagrams().size());
      for (RecvDatagram& d : batch_.Datagrams()) {
        got.push_back({{d.data.begin(), d.data.end()}, d.from, d.to});
      }
      if (n > 0) continue;
      // Past the count, wait a little for duplicates that should not exist.
      const bool done = got.size() >= want;
      if (!done && std::chrono::steady_clock::now() > deadline) break;
      pollfd p{s.Fd(), POLLIN, 0};
      if (::poll(&p, 1, done ? 20 : 100) == 0 && done) break;
    }
    return got;
  }

  BufferPool pool_;  // first: outlives every socket that holds its buffers
  RecvBatch batch_;
};

// ---- A burst of mixed datagrams to two destinations, in every mode and both families.

// `count` datagrams of `size` bytes to destination `dest`, then one of `tail` bytes if non-zero.
struct BurstRun {
  int dest;
  size_t count, size, tail;
};
const BurstRun kBurst[] = {
    {0, 70, 100, 0},    // more segments than one coalesced message takes
    {1, 50, 1500, 0},   // more bytes than one coalesced message takes
    {0, 5, 1376, 700},  // a run with a short tail...
    {0, 3, 1376, 0},    // ...which ends it: a new run starts
    {1, 1, 0, 0},       // an empty datagram
    {0, 1, 300, 0},     // destinations interleaved, sizes equal: no run across them
    {1, 1, 300, 0},    {0, 1, 300, 0}, {1, 1, 300, 0},
    {0, 3, 1000, 0},  // a longer datagram ends a run too
    {0, 3, 1200, 0},   {1, 10, 1, 0},  {0, 4, 1000, 0},
};

class BurstTest : public SocketFixture,
                  public testing::TestWithParam<std::tuple<const char*, Mode>> {};

TEST_P(BurstTest, ArrivesWholeInOrderPerDestinationFromTheSender) {
  const auto [loopback, mode] = GetParam();
  ModeScope scope(mode);
  std::unique_ptr<UdpSocket> tx, rx[2];
  tx = MustBind(loopback);
  rx[0] = MustBind(loopback);
  rx[1] = MustBind(loopback);
  if (!tx || !rx[0] || !rx[1]) GTEST_SKIP() << "no loopback " << loopback;
  if (!mode.offload) {
    EXPECT_FALSE(tx->Gso());
    EXPECT_FALSE(rx[0]->Gro());
  }

  std::vector<std::vector<uint8_t>> want[2];
  size_t total = 0, bytes = 0;
  uint32_t seed = 0;
  for (const BurstRun& run : kBurst) {
    for (size_t i = 0; i <= run.count; ++i) {
      if (i == run.count && run.tail == 0) break;
      std::vector<uint8_t> d = Pattern(i < run.count ? run.size : run.tail, ++seed);
      tx->Queue(Datagram(d), rx[run.dest]->LocalAddr());
      ++total;
      bytes += d.size();
      want[run.dest].push_back(std::move(d));
    }
  }
  ASSERT_EQ(tx->Queued(), total);

  const uint64_t sendCalls = udpfaults::SendmmsgCalls();
  const uint64_t recvCalls = udpfaults::RecvmmsgCalls();
  const uint64_t coalesced = udpfaults::CoalescedEntries();
  SendResult r = tx->Flush();
  EXPECT_EQ(r.err, nullptr) << r.err->Text();
  EXPECT_FALSE(r.blocked);
  EXPECT_EQ(r.datagrams, total);
  EXPECT_EQ(r.bytes, bytes);
  EXPECT_EQ(tx->Queued(), 0u);
  EXPECT_EQ(pool_.Outstanding(), 0u) << "sent buffers go back at once";

  for (int dest = 0; dest < 2; ++dest) {
    SCOPED_TRACE(dest);
    std::vector<Got> got = ReceiveN(*rx[dest], want[dest].size());
    ASSERT_EQ(got.size(), want[dest].size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].data, want[dest][i]);
      EXPECT_TRUE(got[i].from.SameEndpoint(tx->LocalAddr())) << got[i].from.ToString();
      EXPECT_TRUE(got[i].to.Empty());
    }
  }

  if (mode.batched) {
    // 147 datagrams: 14 coalesced messages fit one call; one per message takes three.
    EXPECT_EQ(udpfaults::SendmmsgCalls() - sendCalls, tx->Gso() ? 1u : 3u);
  } else {
    // Each socket asks once, learns the call is missing, and never asks again.
    EXPECT_EQ(udpfaults::SendmmsgCalls() - sendCalls, 1u);
    EXPECT_EQ(udpfaults::RecvmmsgCalls() - recvCalls, 2u);
  }
  if (tx->Gso() && rx[0]->Gro()) {
    EXPECT_GT(udpfaults::CoalescedEntries(), coalesced) << "no run arrived coalesced";
  } else if (!mode.offload) {
    EXPECT_EQ(udpfaults::CoalescedEntries(), coalesced);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BurstTest,
                         testing::Combine(testing::Values("127.0.0.1:0", "[::1]:0"),
                                          testing::ValuesIn(kModes)),
                         [](const auto& info) {
                           return std::string(*std::get<0>(info.param) == '[' ? "IPv6" : "IPv4") +
                                  std::get<1>(info.param).name;
                         });

// ---- Receive: entries the kernel coalesced come out as the datagrams that were sent.

class ReceiveTest : public SocketFixture, public testing::TestWithParam<Mode> {};

TEST_P(ReceiveTest, SplitsCoalescedEntriesIntoTheSentDatagrams) {
  ModeScope scope(GetParam());
  std::unique_ptr<UdpSocket> rx = MustBind("127.0.0.1:0");
  ASSERT_NE(rx, nullptr);
  ASSERT_EQ(rx->EnableDestAddr(), nullptr);
  // The sender is a plain socket, so that these cases do not lean on UdpSocket's own sending.
  UniqueFd raw(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_TRUE(raw.Valid());
  const SockAddr loopback = Addr("127.0.0.1:0");
  ASSERT_EQ(::bind(raw.get(), loopback.Get(), loopback.Len()), 0);
  int seg = 0;
  socklen_t len = sizeof seg;
  if (getsockopt(raw.get(), SOL_UDP, UDP_SEGMENT, &seg, &len) != 0) {
    GTEST_SKIP() << "no UDP_SEGMENT in this kernel";
  }

  struct Case {
    uint16_t segment;
    size_t total;
  };
  const Case cases[] = {
      {1000, 10 * 1000},       // an exact multiple
      {1200, 7 * 1200 + 500},  // a short tail
      {1376, 1376},            // one datagram: nothing to split
      {1, 64},                 // 64 one-byte datagrams
  };
  std::vector<std::vector<uint8_t>> want;
  const uint64_t coalesced = udpfaults::CoalescedEntries();
  uint32_t seed = 100;
  for (const Case& c : cases) {
    // One message, one payload: the kernel cuts it every `segment` bytes.
    std::vector<uint8_t> payload;
    for (size_t off = 0; off < c.total; off += c.segment) {
      std::vector<uint8_t> d = Pattern(std::min<size_t>(c.segment, c.total - off), ++seed);
      payload.insert(payload.end(), d.begin(), d.end());
      want.push_back(std::move(d));
    }
    iovec iov{payload.data(), payload.size()};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(rx->LocalAddr().Get());
    h.msg_namelen = rx->LocalAddr().Len();
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&h);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof c.segment);
    std::memcpy(CMSG_DATA(cm), &c.segment, sizeof c.segment);
    ASSERT_EQ(::sendmsg(raw.get(), &h, 0), static_cast<ssize_t>(payload.size())) << errno;
  }
  SockAddr sender;
  *sender.MutableLen() = sizeof(sockaddr_storage);
  ASSERT_EQ(getsockname(raw.get(), sender.Get(), sender.MutableLen()), 0);

  std::vector<Got> got = ReceiveN(*rx, want.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].data, want[i]);
    EXPECT_TRUE(got[i].from.SameEndpoint(sender));
    EXPECT_EQ(got[i].to.ToString(), "127.0.0.1:0");
  }
  // Three of the four messages hold several datagrams: with GRO each comes as one entry.
  if (rx->Gro()) {
    EXPECT_EQ(udpfaults::CoalescedEntries() - coalesced, 3u);
  } else {
    EXPECT_EQ(udpfaults::CoalescedEntries(), coalesced);
  }
}

TEST_P(ReceiveTest, NothingWaitingIsNoError) {
  ModeScope scope(GetParam());
  std::unique_ptr<UdpSocket> rx = MustBind("127.0.0.1:0");
  ASSERT_NE(rx, nullptr);
  for (int i = 0; i < 2; ++i) {
    ErrorPtr err;
    EXPECT_EQ(rx->Receive(&batch_, &err), 0u);
    EXPECT_EQ(err, nullptr) << err->Text();
    EXPECT_TRUE(batch_.Datagrams().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiveTest, testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Send failures, in every mode.

class SendErrorTest : public SocketFixture, public testing::TestWithParam<Mode> {};

TEST_P(SendErrorTest, HardErrorDropsOnlyItsDatagramsAndTheRestGo) {
  ModeScope scope(GetParam());
  std::unique_ptr<UdpSocket> tx = MustBind("127.0.0.1:0"), rx = MustBind("127.0.0.1:0");
  ASSERT_TRUE(tx && rx);
  const bool gso = tx->Gso();
  const SockAddr ok = rx->LocalAddr();
  const SockAddr wrongFamily = Addr("[::1]:9");  // an IPv6 address on an IPv4 socket
  const SockAddr portZero = Addr("127.0.0.1:0");
  struct Step {
    const SockAddr* to;
    size_t count;
  };
  const Step steps[] = {{&ok, 2}, {&wrongFamily, 3}, {&ok, 1}, {&portZero, 1}, {&ok, 2}};
  std::vector<std::vector<uint8_t>> want;
  uint32_t seed = 0;
  for (const Step& s : steps) {
    for (size_t i = 0; i < s.count; ++i) {
      std::vector<uint8_t> d = Pattern(500, ++seed);
      tx->Queue(Datagram(d), *s.to);
      if (s.to == &ok) want.push_back(std::move(d));
    }
  }
  SendResult r = tx->Flush();
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Errnum(), EAFNOSUPPORT) << "the first error is kept: " << r.err->Text();
  EXPECT_FALSE(r.blocked);
  EXPECT_EQ(r.datagrams, want.size());
  EXPECT_EQ(r.bytes, want.size() * 500);
  EXPECT_EQ(tx->Queued(), 0u);
  EXPECT_EQ(pool_.Outstanding(), 0u) << "dropped buffers go back at once";
  EXPECT_EQ(tx->Gso(), gso) << "an unreachable destination says nothing about offload";

  std::vector<Got> got = ReceiveN(*rx, want.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, want[i]) << i;

  // The next Flush starts clean.
  tx->Queue(Datagram(want[0]), ok);
  r = tx->Flush();
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.datagrams, 1u);
  EXPECT_EQ(ReceiveN(*rx, 1).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, SendErrorTest, testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A kernel or device that cannot segment, batched or not.

class SegmentationTest : public SocketFixture, public testing::TestWithParam<Mode> {};

TEST_P(SegmentationTest, RefusedSegmentationTurnsItOffAndResendsOnePerMessage) {
  ModeScope scope(GetParam());
  std::unique_ptr<UdpSocket> tx = MustBind("127.0.0.1:0"), rx = MustBind("127.0.0.1:0");
  ASSERT_TRUE(tx && rx);
  if (!tx->Gso()) GTEST_SKIP() << "no UDP_SEGMENT in this kernel";
  // With UDP checksums off the kernel refuses every coalesced send (EINVAL) but still sends
  // single datagrams, as a device without checksum offload would.
  int on = 1;
  ASSERT_EQ(setsockopt(tx->Fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  std::vector<std::vector<uint8_t>> want;
  for (uint32_t i = 0; i < 10; ++i) {
    want.push_back(Pattern(1000, i));
    tx->Queue(Datagram(want.back()), rx->LocalAddr());
  }
  SendResult r = tx->Flush();
  EXPECT_EQ(r.err, nullptr) << r.err->Text();
  EXPECT_EQ(r.datagrams, want.size());
  EXPECT_FALSE(tx->Gso());
  EXPECT_EQ(pool_.Outstanding(), 0u);
  std::vector<Got> got = ReceiveN(*rx, want.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, want[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Offload, SegmentationTest, testing::Values(kModes[0], kModes[1]),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The batched calls failing part-way (through the seam), with and without offload.

class BatchFaultTest : public SocketFixture, public testing::TestWithParam<Mode> {};

TEST_P(BatchFaultTest, FullSocketBufferKeepsTheRestQueuedInOrder) {
  ModeScope scope(GetParam());
  std::unique_ptr<UdpSocket> tx = MustBind("127.0.0.1:0");
  std::unique_ptr<UdpSocket> rx[2] = {MustBind("127.0.0.1:0"), MustBind("127.0.0.1:0")};
  ASSERT_TRUE(tx && rx[0] && rx[1]);
  std::vector<std::vector<uint8_t>> want[2];
  uint32_t seed = 0;
  auto queue = [&](int dest, size_t count, size_t size) {
    for (size_t i = 0; i < count; ++i) {
      want[dest].push_back(Pattern(size, ++seed));
      tx->Queue(Datagram(want[dest].back()), rx[dest]->LocalAddr());
    }
  };
  // Coalesced: [20 x 1376 + 900] [30 x 1376] [5 x 200] ...; one per message: 56 messages.
  queue(0, 20, 1376);
  queue(0, 1, 900);
  queue(0, 30, 1376);
  queue(1, 5, 200);
  queue(0, 4, 64);
  const size_t total = tx->Queued();

  // The first call takes two messages, then the buffer is full.
  udpfaults::LimitSendmmsg(2);
  udpfaults::FailSendmmsg(EAGAIN, 1);
  SendResult r1 = tx->Flush();
  EXPECT_TRUE(r1.blocked);
  EXPECT_EQ(r1.err, nullptr);
  EXPECT_EQ(r1.datagrams, tx->Gso() ? 51u : 2u);
  EXPECT_EQ(tx->Queued(), total - r1.datagrams);
  EXPECT_EQ(pool_.Outstanding(), tx->Queued()) << "the sent went back, the rest are kept";

  // Still full: nothing moves, nothing is lost, and more can be queued behind.
  SendResult still = tx->Flush();
  EXPECT_TRUE(still.blocked);
  EXPECT_EQ(still.datagrams, 0u);
  queue(1, 3, 200);
  queue(0, 2, 1376);

  udpfaults::FailSendmmsg(0);
  SendResult r2 = tx->Flush();
  EXPECT_FALSE(r2.blocked);
  EXPECT_EQ(r2.err, nullptr);
  EXPECT_EQ(r1.datagrams + r2.datagrams, total + 5);
  EXPECT_EQ(tx->Queued(), 0u);
  EXPECT_EQ(pool_.Outstanding(), 0u);
  for (int dest = 0; dest < 2; ++dest) {
    std::vector<Got> got = ReceiveN(*rx[dest], want[dest].size());
    ASSERT_EQ(got.size(), want[dest].size()) << dest;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, want[dest][i]) << dest << i;
  }
}

TEST_P(BatchFaultTest, MissingCallsFallBackMidwayWithoutLossOrRepeat) {
  ModeScope scope(GetParam());
  std::unique_ptr<UdpSocket> tx = MustBind("127.0.0.1:0"), rx = MustBind("127.0.0.1:0");
  ASSERT_TRUE(tx && rx);
  std::vector<std::vector<uint8_t>> want;
  for (uint32_t i = 0; i < 40; ++i) {
    want.push_back(Pattern(i < 20 ? 1000 : 600, i));
    tx->Queue(Datagram(want.back()), rx->LocalAddr());
  }
  // One call of one message goes through; then the batched calls "do not exist".
  udpfaults::LimitSendmmsg(1);
  udpfaults::FailSendmmsg(ENOSYS, 1);
  const uint64_t sendCalls = udpfaults::SendmmsgCalls();
  SendResult r = tx->Flush();
  EXPECT_EQ(r.err, nullptr) << r.err->Text();
  EXPECT_EQ(r.datagrams, want.size());
  EXPECT_EQ(udpfaults::SendmmsgCalls() - sendCalls, 2u);

  // The receiver takes its first batch with recvmmsg; from the next call on it cannot.
  std::vector<Got> got;
  ErrorPtr err;
  ASSERT_GT(rx->Receive(&batch_, &err), 0u);
  for (RecvDatagram& d : batch_.Datagrams())
    got.push_back({{d.data.begin(), d.data.end()}, d.from, d.to});
  udpfaults::FailRecvmmsg(ENOSYS);
  const uint64_t recvCalls = udpfaults::RecvmmsgCalls();

  // Sent after the switch, so that the one-per-call receive has something to take even when
  // the first batch took everything coalesced.
  for (uint32_t i = 0; i < 3; ++i) {
    want.push_back(Pattern(800, 50 + i));
    tx->Queue(Datagram(want.back()), rx->LocalAddr());
  }
  EXPECT_EQ(tx->Flush().datagrams, 3u);
  EXPECT_EQ(udpfaults::SendmmsgCalls() - sendCalls, 2u) << "the fallback is for good";

  std::vector<Got> rest = ReceiveN(*rx, want.size() - got.size());
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(udpfaults::RecvmmsgCalls() - recvCalls, 1u);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, want[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Offload, BatchFaultTest, testing::Values(kModes[0], kModes[2]),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A wildcard-bound socket answers from the address each datagram was sent to.

class DestAddrTest : public SocketFixture,
                     public testing::TestWithParam<std::tuple<const char*, Mode>> {};

TEST_P(DestAddrTest, RepliesLeaveFromTheAddressThePeerSentTo) {
  const auto [wildcard, mode] = GetParam();
  ModeScope scope(mode);
  std::unique_ptr<UdpSocket> server = MustBind(wildcard), client = MustBind("127.0.0.1:0");
  ASSERT_TRUE(server && client);
  ASSERT_EQ(server->EnableDestAddr(), nullptr);
  const uint16_t port = server->LocalAddr().Port();

  // Runs of three to each local address: the replies to one client then differ only in their
  // source, which must split them into separate messages.
  const char* hosts[] = {"127.0.0.2", "127.0.0.1", "127.0.0.3"};
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t h = 0; h < 3; ++h) {
    for (uint32_t k = 0; k < 3; ++k) {
      sent.push_back(Pattern(200, h * 10 + k));
      client->Queue(Datagram(sent.back()), WithHost(hosts[h], port));
    }
  }
  ASSERT_EQ(client->Flush().datagrams, sent.size());

  std::vector<Got> requests = ReceiveN(*server, sent.size());
  ASSERT_EQ(requests.size(), sent.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].data, sent[i]);
    EXPECT_EQ(requests[i].to.Unmapped().ToString(), std::string(hosts[i / 3]) + ":0");
    EXPECT_TRUE(requests[i].from.SameEndpoint(client->LocalAddr()));
    server->Queue(Datagram(requests[i].data), requests[i].from, requests[i].to);
  }
  // And one from an address this host does not have: routing picks the source instead.
  server->Queue(Datagram(sent[0]), client->LocalAddr(), Addr("203.0.113.7:0"));
  SendResult r = server->Flush();
  EXPECT_EQ(r.err, nullptr) << r.err->Text();
  EXPECT_EQ(r.datagrams, sent.size() + 1);
  EXPECT_EQ(pool_.Outstanding(), 0u);

  std::vector<Got> replies = ReceiveN(*client, sent.size() + 1);
  ASSERT_EQ(replies.size(), sent.size() + 1);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].data, sent[i]);
    EXPECT_EQ(replies[i].from.Unmapped().ToString(),
              std::string(hosts[i / 3]) + ":" + std::to_string(port));
  }
  EXPECT_EQ(replies.back().from.Unmapped().ToString(), "127.0.0.1:" + std::to_string(port));
}

INSTANTIATE_TEST_SUITE_P(Wildcards, DestAddrTest,
                         testing::Combine(testing::Values("0.0.0.0:0", "[::]:0"),
                                          testing::ValuesIn(kModes)),
                         [](const auto& info) {
                           return std::string(*std::get<0>(info.param) == '[' ? "DualStack"
                                                                              : "IPv4") +
                                  std::get<1>(info.param).name;
                         });

// ---- Opening, and the end of a socket.

class UdpSocketTest : public SocketFixture, public testing::Test {};

TEST_F(UdpSocketTest, OpenedSocketsOfEitherKindReachAnIPv4Peer) {
  for (bool ipv4 : {true, false}) {
    SCOPED_TRACE(ipv4);
    std::unique_ptr<UdpSocket> s;
    ASSERT_EQ(UdpSocket::Open(ipv4, &s), nullptr);
    EXPECT_EQ(s->IPv4(), ipv4);
    std::unique_ptr<UdpSocket> peer = MustBind("127.0.0.1:0");
    s->Queue(Datagram(Pattern(10, 1)), peer->LocalAddr());  // plain IPv4: mapped as needed
    ASSERT_EQ(s->Flush().datagrams, 1u);
    std::vector<Got> got = ReceiveN(*peer, 1);
    ASSERT_EQ(got.size(), 1u);
    peer->Queue(Datagram(got[0].data), got[0].from);
    ASSERT_EQ(peer->Flush().datagrams, 1u);
    got = ReceiveN(*s, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, Pattern(10, 1));
    EXPECT_TRUE(got[0].from.SameEndpoint(peer->LocalAddr()));
  }
}

TEST_F(UdpSocketTest, ShutdownDropsTheQueueAndFailsEveryLaterCall) {
  std::unique_ptr<UdpSocket> s = MustBind("127.0.0.1:0"), peer = MustBind("127.0.0.1:0");
  ASSERT_TRUE(s && peer);
  // A datagram waiting to be read, and three waiting to be sent.
  peer->Queue(Datagram(Pattern(10, 1)), s->LocalAddr());
  ASSERT_EQ(peer->Flush().datagrams, 1u);
  for (uint32_t i = 0; i < 3; ++i) s->Queue(Datagram(Pattern(10, i)), peer->LocalAddr());
  ASSERT_EQ(pool_.Outstanding(), 3u);

  s->Shutdown();
  EXPECT_TRUE(s->Closed());
  EXPECT_EQ(s->Queued(), 0u);
  EXPECT_EQ(pool_.Outstanding(), 0u);

  SendResult r = s->Flush();
  EXPECT_TRUE(IsError(r.err, errClosedConn()));
  EXPECT_EQ(r.datagrams, 0u);
  ErrorPtr err;
  EXPECT_EQ(s->Receive(&batch_, &err), 0u);
  EXPECT_TRUE(IsError(err, errClosedConn()));
  EXPECT_TRUE(batch_.Datagrams().empty());
  s->Queue(Datagram(Pattern(10, 9)), peer->LocalAddr());
  EXPECT_EQ(s->Queued(), 0u);
  EXPECT_EQ(pool_.Outstanding(), 0u) << "queued after Shutdown: given back at once";
  EXPECT_TRUE(IsError(s->SetReadBuffer(1 << 16), errClosedConn()));
  EXPECT_TRUE(IsError(s->EnableDestAddr(), errClosedConn()));
  EXPECT_TRUE(ReceiveN(*peer, 0).empty()) << "nothing queued was sent";
}

}  // namespace
}  // namespace vantrel
