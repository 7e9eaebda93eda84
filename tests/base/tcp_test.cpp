#include "support/tcp_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using std::chrono::milliseconds;

// Only a hang fails on this bound.
constexpr auto kPatience = std::chrono::seconds(5);

// A connected pair over loopback: `a` dialed, `b` accepted.
struct TcpPair {
  std::shared_ptr<TcpConn> a, b;
  TcpPair() {
    std::unique_ptr<TcpListener> l;
    ErrorPtr err = TcpListener::Listen(SockAddr::Loopback4(0), &l);
    if (err) throw std::runtime_error(err->Text());
    auto accepted = std::async(std::launch::async, [&] {
      std::shared_ptr<TcpConn> c;
      ErrorPtr e = AcceptTcp(*l, &c);
      return e ? nullptr : c;
    });
    err = DialTcp(l->Addr().ToString(), &a);
    if (err) throw std::runtime_error(err->Text());
    b = accepted.get();
    if (!b) throw std::runtime_error("accept failed");
  }
};

// Runs `call` on another thread; the test polls its future.
template <typename F>
auto Background(F call) {
  return std::async(std::launch::async, std::move(call));
}

enum class Blocked { kInRead, kInWrite };

class TcpCloseTest : public testing::TestWithParam<Blocked> {};

// Close from another thread ends a blocked Read or Write at once with an error.
TEST_P(TcpCloseTest, CloseWakesTheBlockedCall) {
  TcpPair p;
  int small = 4096;
  setsockopt(p.a->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(p.b->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto call = Background([&]() -> IoResult {
    if (GetParam() == Blocked::kInRead) {
      uint8_t buf[64];
      return p.a->Read(buf);
    }
    std::vector<uint8_t> big(8 << 20);  // far more than both socket buffers hold
    return p.a->Write(big);
  });
  ASSERT_EQ(call.wait_for(milliseconds(50)), std::future_status::timeout) << "call did not block";
  ASSERT_EQ(p.a->Close(), nullptr);
  ASSERT_EQ(call.wait_for(kPatience), std::future_status::ready) << "Close did not wake the call";
  IoResult r = call.get();
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Text(), "use of closed network connection");
  if (GetParam() == Blocked::kInWrite) {
    EXPECT_LT(r.n, size_t{8} << 20);
  }

  // After Close: a second Close and further calls fail without blocking.
  EXPECT_NE(p.a->Close(), nullptr);
  uint8_t byte = 0;
  EXPECT_NE(p.a->Read({&byte, 1}).err, nullptr);
  EXPECT_NE(p.a->Write({&byte, 1}).err, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Calls, TcpCloseTest, testing::Values(Blocked::kInRead, Blocked::kInWrite),
                         [](const auto& info) {
                           return info.param == Blocked::kInRead ? "Read" : "Write";
                         });

TEST(TcpTest, DeadlineEndsAWaitButNotWaitingData) {
  TcpPair p;
  uint8_t buf[16];

  auto deadline = Clock::now() + milliseconds(40);
  p.a->SetDeadline(deadline);
  IoResult r = p.a->Read(buf);
  EXPECT_GE(Clock::now(), deadline);
  ASSERT_NE(r.err, nullptr);
  EXPECT_TRUE(IsError(r.err, errTimedOut()));

  // Data already waiting is returned even when the deadline has passed.
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ(p.b->Write(hello).err, nullptr);
  p.a->SetDeadline(Clock::now() - milliseconds(1));
  std::this_thread::sleep_for(milliseconds(20));  // let the bytes cross loopback
  r = p.a->Read(buf);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.n, 2u);

  // A cleared deadline waits for data again; the peer's close ends the stream.
  p.a->SetDeadline(kNoDeadline);
  p.b->Close();
  r = p.a->Read(buf);
  EXPECT_TRUE(IsError(r.err, errEOF()));
}

// A call already blocked sees a deadline set later.
TEST(TcpTest, DeadlineSetWhileBlockedWakesTheCall) {
  TcpPair p;
  auto call = Background([&] {
    uint8_t buf[16];
    return p.a->Read(buf);
  });
  ASSERT_EQ(call.wait_for(milliseconds(50)), std::future_status::timeout) << "call did not block";
  p.a->SetDeadline(Clock::now() + milliseconds(10));
  if (call.wait_for(kPatience) != std::future_status::ready) {
    p.a->Close();  // unblock the call so the test can end
    call.wait();
    FAIL() << "a blocked Read did not see the new deadline";
  }
  EXPECT_TRUE(IsError(call.get().err, errTimedOut()));
}

}  // namespace
}  // namespace vantrel
