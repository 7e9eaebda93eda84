// The adaptive redundancy policy on its own, with a clock the test moves: which layout it chooses
// for which traffic and loss, and how it moves between layouts over time.
#include "kcp/fec_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vantrel {
namespace {

// A connection as the policy sees it: a path that loses each datagram with probability q, the
// traffic's shape, and the layout the policy chose applied at once. Losses that the layout
// repairs do not show (they are rebuilt at the peer); the rest do, in expectation, rounded
// deterministically. When the peer sends FEC too, its stream shows the raw loss on the way back
// (qBack; negative: the peer sends none).
class Connection {
 public:
  explicit Connection(FecPolicy& p) : p_(p) { m_.srtt = 50; }

  struct Shape {
    int datagrams;            // data datagrams per 500 ms
    int gapMs;                // between them
    bool backlogged;          // sent while more data waited
  };
  static constexpr Shape kSparse50Hz{25, 20, false};
  static constexpr Shape kSparse100Hz{50, 10, false};
  static constexpr Shape kBulk{9000, 0, false};
  // Bulk on a slow path, paced: a datagram every 2 ms, each leaving while more waits.
  static constexpr Shape kPacedBulk{250, 2, true};

  // Runs for `ms` in steps of `stepMs`.
  void Run(uint32_t ms, Shape s, double q, double qBack, uint32_t stepMs = 500) {
    for (uint32_t t = 0; t < ms; t += stepMs) Step(stepMs, s, q, qBack);
  }
  void Step(uint32_t dt, Shape s, double q, double qBack) {
    m_.now += dt;
    const uint64_t n = static_cast<uint64_t>(s.datagrams) * dt / 500;
    m_.gaps[std::min(s.gapMs, kFecGapBuckets - 1)] += n;
    if (s.backlogged) m_.backlogged += n;
    m_.samples += n;
    lost_ += static_cast<double>(n) * FecPolicy::Residual(q, layout_);
    const auto lost = static_cast<uint64_t>(lost_);
    m_.firstLost += lost;
    lost_ -= static_cast<double>(lost);
    if (qBack >= 0) {
      m_.peerFecExpected += n;
      peerLost_ += static_cast<double>(n) * qBack;
      const auto pl = static_cast<uint64_t>(peerLost_);
      m_.peerFecArrived += n - pl;
      peerLost_ -= static_cast<double>(pl);
    }
    const FecLayout l = p_.Update(m_);
    if (!(l == layout_)) {
      layout_ = l;
      m_.layout = l;
      ++m_.epoch;
      m_.samples = m_.firstLost = 0;
      ++changes_;
      changedAt_ = m_.now;
    }
  }
  FecLayout Layout() const { return layout_; }
  uint32_t Now() const { return m_.now; }
  int Changes() const { return changes_; }
  uint32_t ChangedAt() const { return changedAt_; }

 private:
  FecPolicy& p_;
  FecMeasure m_;
  FecLayout layout_;
  double lost_ = 0, peerLost_ = 0;
  int changes_ = 0;
  uint32_t changedAt_ = 0;
};

struct ChoiceCase {
  const char* name;
  Connection::Shape shape;
  double loss;
  FecLayout want;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class PolicyChoice : public testing::TestWithParam<ChoiceCase> {};

// A minute of steady traffic and loss, with the peer's FEC stream showing the loss on the way
// back: the layout chosen by then. Expected layouts, with targets 0.1% (interactive) and 5%
// (bulk) for the share of data datagrams lost and not rebuilt:
//  - sparse 50 Hz: a second message is 20 ms away, beyond the fill budget (a quarter of the
//    50 ms round trip): groups of one. 2% loss: 1+1 leaves 0.04%. 5%: 1+1 leaves 0.25%, 1+2
//    0.0125%.
//  - 100 Hz: 10 ms gaps, groups of two fill in time: 2+1 leaves 0.08% at 2% loss, cheaper than 1+1.
//  - bulk: at 2% loss no parity is needed to stay under 5%; at 10%, 15+2 leaves 4.4% for 13%
//    overhead (one parity in six or fewer data would cost more).
//  - bulk spaced out by a pacer (2 ms apart, more data always waiting) is bulk all the same.
//  - no loss: no parity, whatever the shape.
TEST_P(PolicyChoice, SteadyTrafficAndLoss) {
  const ChoiceCase& c = GetParam();
  FecPolicy p;
  Connection conn(p);
  conn.Run(60000, c.shape, c.loss, c.loss);
  EXPECT_EQ(conn.Layout(), c.want) << "chose " << conn.Layout().data << "+" << conn.Layout().parity;
  EXPECT_NEAR(p.GetStatus().loss, c.loss, std::max(0.002, c.loss * 0.1));
  const double target =
      p.GetStatus().bulk ? p.Config().bulkResidual : p.Config().interactiveResidual;
  EXPECT_LE(FecPolicy::Residual(c.loss, conn.Layout()), target);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PolicyChoice,
    testing::Values(ChoiceCase{"SparseClean", Connection::kSparse50Hz, 0, {}},
                    ChoiceCase{"BulkClean", Connection::kBulk, 0, {}},
                    ChoiceCase{"Sparse2", Connection::kSparse50Hz, 0.02, {1, 1}},
                    ChoiceCase{"Sparse5", Connection::kSparse50Hz, 0.05, {1, 2}},
                    ChoiceCase{"Sparse100Hz2", Connection::kSparse100Hz, 0.02, {2, 1}},
                    ChoiceCase{"BulkHalfPercent", Connection::kBulk, 0.005, {}},
                    ChoiceCase{"Bulk2", Connection::kBulk, 0.02, {}},
                    ChoiceCase{"Bulk10", Connection::kBulk, 0.10, {15, 2}},
                    ChoiceCase{"PacedBulk10", Connection::kPacedBulk, 0.10, {15, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Heavier bulk loss buys more parity, never beyond a quarter of the data, in groups that fill.
TEST(FecPolicyTest, BulkParityScalesWithLoss) {
  double lastOverhead = 0;
  for (double q : {0.08, 0.12, 0.20}) {
    SCOPED_TRACE(q);
    FecPolicy p;
    Connection conn(p);
    conn.Run(60000, Connection::kBulk, q, -1);
    const FecLayout l = conn.Layout();
    ASSERT_TRUE(l.On());
    EXPECT_GE(l.data, p.Config().bulkData);
    const double overhead = static_cast<double>(l.parity) / l.data;
    EXPECT_LE(overhead, p.Config().bulkMaxOverhead);
    EXPECT_GE(overhead, lastOverhead);
    lastOverhead = overhead;
  }
}

// One evaluation per period: what the peer's stream shows waits for it. The exception is a loss
// of our own while nothing protects the traffic: acted on at once.
TEST(FecPolicyTest, EvaluatesOncePerPeriodButActsOnAnUnprotectedLossAtOnce) {
  FecPolicy p;
  Connection conn(p);
  conn.Step(1, Connection::kSparse50Hz, 0, 0);  // the first call only starts the counts
  conn.Step(p.Config().evalMs - 1, Connection::kSparse50Hz, 0, 0.3);
  EXPECT_FALSE(conn.Layout().On()) << "the period has not passed";
  conn.Step(1, Connection::kSparse50Hz, 0, 0.3);
  EXPECT_TRUE(conn.Layout().On()) << "evaluated once it passed";

  FecPolicy q;
  Connection other(q);
  other.Step(1, Connection::kSparse50Hz, 0, -1);
  other.Step(100, Connection::kSparse50Hz, 0.2, -1);
  EXPECT_TRUE(other.Layout().On()) << "a loss 100 ms into the period";
}

// A change that only saves parity waits out the dwell time after the latest change.
TEST(FecPolicyTest, SavingParityWaitsForTheDwell) {
  FecPolicy p;
  Connection conn(p);
  conn.Run(10000, Connection::kBulk, 0.12, 0.12);
  ASSERT_TRUE(conn.Layout().On());
  ASSERT_GE(p.GetStatus().lost, p.Config().confidentLosses) << "a layout chosen on evidence";
  // The loss falls to 8%: the layout for 12% still meets the target, with more parity than the
  // loss needs. The cheaper layout waits out the dwell after the latest change.
  const int changes = conn.Changes();
  const FecLayout before = conn.Layout();
  const uint32_t changedAt = conn.ChangedAt();
  while (conn.Changes() == changes && conn.Now() - changedAt < 60000) {
    conn.Step(500, Connection::kBulk, 0.08, 0.08);
  }
  EXPECT_NE(conn.Layout(), before);
  EXPECT_GE(conn.ChangedAt() - changedAt, p.Config().dwellMs);
  EXPECT_LT(static_cast<double>(conn.Layout().parity) / conn.Layout().data,
            static_cast<double>(before.parity) / before.data);
}

// An upload that starts right after the echo's layout changed does not carry the echo's parity
// (two or three wire bytes per byte) until the dwell is out: bulk drops it at the first
// evaluation that sees bulk.
TEST(FecPolicyTest, BulkDropsAnInteractiveLayoutWithoutWaitingForTheDwell) {
  FecPolicy p;
  Connection conn(p);
  conn.Run(30000, Connection::kSparse50Hz, 0.02, 0.02);
  ASSERT_TRUE(conn.Layout().On());
  ASSERT_LE(conn.Layout().data, 2) << "the echo's layout: " << conn.Layout().data << "+"
                                   << conn.Layout().parity;
  // The loss changes a little, so the echo's layout has just changed when the upload starts.
  const int changes = conn.Changes();
  while (conn.Changes() == changes && conn.Now() < 120000) {
    conn.Step(500, Connection::kSparse50Hz, 0.05, 0.05);
  }
  ASSERT_GT(conn.Changes(), changes);
  const uint32_t start = conn.Now();
  while (conn.Layout().On() && conn.Layout().data <= 2 && conn.Now() - start < 10000) {
    conn.Step(500, Connection::kBulk, 0.02, 0.02);
  }
  EXPECT_LT(conn.Now() - start, p.Config().dwellMs)
      << "the echo's layout was kept for " << conn.Now() - start << " ms of bulk";
  EXPECT_LE(static_cast<double>(conn.Layout().parity) / std::max(conn.Layout().data, 1),
            p.Config().bulkMaxOverhead);
}

// Parity that hides the loss it was chosen for: with only our own retransmissions to go by (the
// peer sends no FEC), the losses stop showing, yet the estimate is held; once the path is really
// clean, it fades and parity stops, but only after minutes.
TEST(FecPolicyTest, HeldEstimateOutlivesTheLossItHides) {
  FecPolicy p;
  Connection conn(p);
  conn.Run(20000, Connection::kSparse50Hz, 0.05, -1);
  ASSERT_TRUE(conn.Layout().On());
  conn.Run(60000, Connection::kSparse50Hz, 0.05, -1);
  EXPECT_TRUE(conn.Layout().On()) << "still protected while the loss goes on";
  conn.Run(30000, Connection::kSparse50Hz, 0, -1);
  EXPECT_TRUE(conn.Layout().On()) << "half a minute without visible loss proves little";
  conn.Run(15 * 60000, Connection::kSparse50Hz, 0, -1);
  EXPECT_FALSE(conn.Layout().On()) << "a quarter of an hour clean: no parity";
}

// Loss on the way back, which parity does not hide, counts for the way out too: a path usually
// loses about as much each way, and a retransmission that parity would have saved shows only
// after the fact. It raises the estimate; it never lowers what our own side has measured.
TEST(FecPolicyTest, LossOnThePeersStreamCountsBothWays) {
  FecPolicy p;
  Connection conn(p);
  conn.Run(5000, Connection::kSparse50Hz, 0, 0.05);
  EXPECT_TRUE(conn.Layout().On()) << "the way out looks clean, the way back loses 5%";
  EXPECT_NEAR(p.GetStatus().lossReverse, 0.05, 0.01);

  FecPolicy q;
  Connection other(q);
  other.Run(20000, Connection::kBulk, 0.10, 0);
  EXPECT_TRUE(other.Layout().On()) << "a clean way back does not hide the loss on the way out";
  EXPECT_NEAR(q.GetStatus().lossForward, 0.10, 0.01);
}

TEST(FecPolicyTest, Residual) {
  // q * P(Binomial(n - 1, q) >= parity), small cases by hand.
  EXPECT_DOUBLE_EQ(FecPolicy::Residual(0.1, {}), 0.1);
  EXPECT_NEAR(FecPolicy::Residual(0.1, {1, 1}), 0.01, 1e-12);
  EXPECT_NEAR(FecPolicy::Residual(0.1, {1, 2}), 0.001, 1e-12);
  EXPECT_NEAR(FecPolicy::Residual(0.1, {2, 1}), 0.1 * (1 - 0.9 * 0.9), 1e-12);
  EXPECT_NEAR(FecPolicy::Residual(0.1, {3, 2}), 0.1 * (1 - 0.9 * 0.9 * 0.9 * 0.9 - 4 * 0.1 * 0.729),
              1e-12);
  EXPECT_DOUBLE_EQ(FecPolicy::Residual(0, {10, 3}), 0);
}

}  // namespace
}  // namespace vantrel
