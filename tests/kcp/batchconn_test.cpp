// The batched datagram wrapper over real loopback sockets of both families.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kcp/tx.h"
#include "kcp/udpconn.h"

namespace vantrel {
namespace {

// Sends UDP datagrams through batched wrappers and checks what arrives on the other socket,
// running the parameterised cases once per address family. Each case binds two sockets to
// loopback; data leaves through the first wrapper for the second socket's address and is read
// through the second wrapper. Send limits and forced errors are switches set outside the
// connections, so teardown clears them before the next case. The dual-stack test at the end stands
// apart and builds its own sockets.
struct Family {
  const char* name;
  const char* loopback;  // numeric host:0
  bool ipv4;
};

class BatchConnTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    SockAddr local;
    ASSERT_TRUE(SockAddr::ParseNumeric(GetParam().loopback, &local));
    // A non-null error counts as true, so a failed bind skips the case instead of failing it, and
    // the wrappers stay null. Port 0 lets the system choose, which is why the tests ask
    // LocalAddr() for the destination.
    if (UDPConn::Bind(local, &a_) || UDPConn::Bind(local, &b_)) {
      GTEST_SKIP() << "no " << GetParam().name << " loopback";
    }
    xa_ = newBatchConn(a_.get(), GetParam().ipv4);
    xb_ = newBatchConn(b_.get(), GetParam().ipv4);
  }
  void TearDown() override {
    batchfaults::FailSendmmsg(0);
    batchfaults::FailRecvmmsg(0);
    batchfaults::LimitSendmmsg(0);
  }

  // Members are destroyed in reverse order, so the wrappers go before the connections whose raw
  // pointers they were given.
  std::unique_ptr<UDPConn> a_, b_;
  std::unique_ptr<batchConn> xa_, xb_;
};

// Byte i is seed + 7i modulo 256: seed 1 gives 1, 8, 15. The pattern repeats only after 256 bytes,
// so shifted or swapped data shows.
std::vector<uint8_t> Payload(size_t len, uint8_t seed) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST_P(BatchConnTest, SendsAndReceivesBatchesWithSources) {
  // Lengths include an empty datagram and a full one.
  std::vector<std::vector<uint8_t>> sent = {Payload(1, 1), Payload(1400, 2), Payload(0, 3),
                                            Payload(1500, 4), Payload(24, 5)};
  std::vector<batchMsg> out(sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    out[i].Buffer = sent[i];
    out[i].Addr = b_->LocalAddr();
  }
  size_t done = 0;
  while (done < out.size()) {
    ErrorPtr err;
    // A call may take fewer messages than offered, so the next one starts at the first unsent.
    // Requiring at least one each time keeps the loop from spinning.
    int n = xa_->WriteBatch(std::span(out).subspan(done), 0, &err);
    ASSERT_EQ(err, nullptr) << err->text();
    ASSERT_GE(n, 1);
    done += static_cast<size_t>(n);
  }

  std::vector<uint8_t> space(16 * 1500);
  std::vector<batchMsg> in(16);
  // Slots do not overlap: slot 1 starts at byte 1500, and the largest payload fills its slot
  // exactly.
  for (size_t i = 0; i < in.size(); ++i) in[i].Buffer = std::span(space).subspan(i * 1500, 1500);
  size_t got = 0;
  while (got < sent.size()) {
    ErrorPtr err;
    int n = xb_->ReadBatch(std::span(in).subspan(got), 0, &err);
    ASSERT_EQ(err, nullptr) << err->text();
    got += static_cast<size_t>(n);
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    // Length is checked first because std::equal compares only as many bytes as were sent.
    ASSERT_EQ(in[i].N, sent[i].size());
    EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), in[i].Buffer.begin()));
    EXPECT_TRUE(in[i].Addr.SameEndpoint(a_->LocalAddr()));
  }
}

TEST_P(BatchConnTest, SendLimitSplitsIntoSeveralCalls) {
  batchfaults::LimitSendmmsg(2);
  std::vector<uint8_t> p = Payload(100, 9);
  std::vector<batchMsg> out(3);
  for (auto& m : out) {
    m.Buffer = p;
    m.Addr = b_->LocalAddr();
  }
  ErrorPtr err;
  // Three messages under a limit of two: the first call reports 2, and the caller resubmits from
  // index 2.
  EXPECT_EQ(xa_->WriteBatch(out, 0, &err), 2);
  EXPECT_EQ(xa_->WriteBatch(std::span(out).subspan(2), 0, &err), 1);
}

TEST_P(BatchConnTest, ForcedFailuresNameTheBatchedCall) {
  std::vector<uint8_t> p = Payload(10, 1);
  std::vector<batchMsg> msgs(1);
  msgs[0].Buffer = p;
  msgs[0].Addr = b_->LocalAddr();
  ErrorPtr err;
  batchfaults::FailSendmmsg(ENOSYS);
  EXPECT_EQ(xa_->WriteBatch(msgs, 0, &err), 0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->syscall(), "sendmmsg");
  batchfaults::FailRecvmmsg(ENOSYS);
  // The same err still holds the send failure, so the name checked below proves that the read
  // replaced it.
  EXPECT_EQ(xb_->ReadBatch(msgs, 0, &err), 0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->syscall(), "recvmmsg");
}

TEST_P(BatchConnTest, ShutdownWakesBlockedReadWithoutCallName) {
  std::vector<uint8_t> space(1500);
  std::vector<batchMsg> in(1);
  in[0].Buffer = space;
  ErrorPtr err;
  int n = -1;
  std::thread reader([&] { n = xb_->ReadBatch(in, 0, &err); });
  // Gives the reader time to block, though it cannot guarantee it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  b_->Shutdown();
  // The thread writes n and err without a lock, so they may be read only after the join.
  reader.join();
  EXPECT_EQ(n, 0);
  ASSERT_NE(err, nullptr);
  // Not the batched call's failure: the caller must not fall back but stop.
  EXPECT_EQ(err->syscall(), "");
  EXPECT_TRUE(IsError(err, errClosedConn()));
  // Later calls on either path fail the same way.
  std::vector<uint8_t> p = Payload(10, 1);
  size_t sent = 0;
  EXPECT_TRUE(IsError(b_->WriteTo(p, a_->LocalAddr(), &sent), errClosedConn()));
  // Shutdown does not count as the close: the first Close still succeeds, and only the second
  // reports a closed connection.
  EXPECT_EQ(b_->Close(), nullptr);
  EXPECT_TRUE(IsError(b_->Close(), errClosedConn()));
}

INSTANTIATE_TEST_SUITE_P(Families, BatchConnTest,
                         ::testing::Values(Family{"IPv4", "127.0.0.1:0", true},
                                           Family{"IPv6", "[::1]:0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UDPConnTest, DualStackSocketReachesIPv4Peer) {
  std::unique_ptr<UDPConn> dual, v4;
  ASSERT_EQ(UDPConn::Open(false, &dual), nullptr);
  ASSERT_EQ(UDPConn::Bind(SockAddr::Loopback4(0), &v4), nullptr);
  EXPECT_FALSE(dual->ipv4());
  auto xdual = newBatchConn(dual.get(), false);
  std::vector<uint8_t> p = Payload(30, 3);
  std::vector<batchMsg> out(1);
  out[0].Buffer = p;
  out[0].Addr = v4->LocalAddr();  // plain IPv4: the wrapper maps it for the IPv6 socket
  ErrorPtr err;
  // The count can be wrong with no error set, so the message must test err before using it.
  ASSERT_EQ(xdual->WriteBatch(out, 0, &err), 1) << (err ? err->text() : "");
  std::vector<uint8_t> buf(1500);
  size_t n = 0;
  SockAddr from;
  ASSERT_EQ(v4->ReadFrom(buf, &n, &from), nullptr);
  EXPECT_EQ(n, p.size());
  // Only ports are compared, since the dual socket was not bound to a particular address.
  EXPECT_EQ(from.port(), dual->LocalAddr().port());
}

}  // namespace
}  // namespace vantrel
