// An association between two sessions on loopback: a stream's bytes and ends cross each way, a
// reset reaches the other end's handler once, a stream opened and reset before the peer has read
// anything is never handed out, and the end of the association reaches every open stream once,
// also a handler set after it.
#include "tunnel/association.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/loop_fixture.h"
#include "gateway/fakes.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// The owner of one stream: keeps what it reads and the errors it hears.
struct StreamEnd final : SessionHandler {
  explicit StreamEnd(std::unique_ptr<Stream> st) : s(std::move(st)) { s->SetHandler(this); }
  std::unique_ptr<Stream> s;
  std::string got;
  std::vector<std::string> errors;
  void OnReadable() override {
    uint8_t buf[512];
    while (size_t n = s->Read(buf)) got.append(reinterpret_cast<char*>(buf), n);
  }
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr& err) override { errors.push_back(err->Text()); }
  void Send(const std::string& bytes) {
    EXPECT_EQ(s->Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}),
              bytes.size());
  }
};

// A dialer's association and an acceptor's, on one loop; every stream the acceptor is handed is
// kept in `accepted`.
class AssociationTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
      dialer_ = std::make_shared<Association>(std::move(sa));
      acceptor_ = std::make_shared<Association>(std::move(sb));
      acceptor_->SetOnStream([this](std::unique_ptr<Stream> s) {
        accepted_.push_back(std::make_unique<StreamEnd>(std::move(s)));
      });
    });
  }
  void TearDown() override {
    lt_.Run([&] {
      opened_.clear();
      accepted_.clear();
      dialer_.reset();
      acceptor_.reset();
    });
  }
  StreamEnd* Open() {
    StreamEnd* e = nullptr;
    lt_.Run([&] {
      opened_.push_back(std::make_unique<StreamEnd>(dialer_->Open()));
      e = opened_.back().get();
    });
    return e;
  }
  // Waits until `f`, read on the loop, holds.
  bool WaitFor(const std::function<bool()>& f) {
    return WaitUntil([&] {
      bool ok = false;
      lt_.Run([&] { ok = f(); });
      return ok;
    });
  }

  LoopThread lt_;
  std::shared_ptr<Association> dialer_, acceptor_;          // loop only
  std::vector<std::unique_ptr<StreamEnd>> opened_, accepted_;  // loop only
};

TEST_F(AssociationTest, BytesAndEndsCrossEachWayAndAFinishedStreamGoesQuietly) {
  StreamEnd* up = Open();
  lt_.Run([&] {
    up->Send("request");
    up->s->EndWrite();
  });
  ASSERT_TRUE(WaitFor([&] { return accepted_.size() == 1 && accepted_[0]->s->PeerEnded(); }));
  StreamEnd* down = nullptr;
  lt_.Run([&] {
    down = accepted_[0].get();
    EXPECT_EQ(down->got, "request");
    down->Send("response");
    down->s->EndWrite();
  });
  ASSERT_TRUE(WaitFor([&] { return up->s->PeerEnded() && up->s->WaitSnd() == 0; }));
  lt_.Run([&] {
    EXPECT_EQ(up->got, "response");
    up->s->Close();
    down->s->Close();
    EXPECT_TRUE(up->errors.empty());
    EXPECT_TRUE(down->errors.empty());
    EXPECT_EQ(up->s->Failure(), nullptr);
  });
}

TEST_F(AssociationTest, AResetReachesTheOtherEndsHandlerOnce) {
  StreamEnd* up = Open();
  lt_.Run([&] { up->Send("hello"); });
  ASSERT_TRUE(WaitFor([&] { return accepted_.size() == 1 && accepted_[0]->got == "hello"; }));
  lt_.Run([&] { up->s->Reset(); });
  ASSERT_TRUE(WaitFor([&] { return !accepted_[0]->errors.empty(); }));
  lt_.Run([&] {
    StreamEnd& down = *accepted_[0];
    EXPECT_EQ(down.errors, std::vector<std::string>{"stream reset by the peer"});
    ASSERT_NE(down.s->Failure(), nullptr);
    EXPECT_EQ(down.s->Read(std::span<uint8_t>()), 0u);
    EXPECT_FALSE(down.s->Writable());
    down.s->Close();
    EXPECT_EQ(acceptor_->GetSession().Core().StreamCount(), 0u);
  });
}

TEST_F(AssociationTest, AStreamOpenedAndResetInOneTurnIsNeverHandedOut) {
  lt_.Run([&] {
    auto first = std::make_unique<StreamEnd>(dialer_->Open());
    first->Send("never mind");
    first->s->Reset();
    opened_.push_back(std::make_unique<StreamEnd>(dialer_->Open()));
    opened_.back()->Send("this one");
  });
  ASSERT_TRUE(WaitFor([&] { return !accepted_.empty() && accepted_[0]->got == "this one"; }));
  lt_.Run([&] {
    EXPECT_EQ(accepted_.size(), 1u);
    EXPECT_EQ(accepted_[0]->s->Id(), 2u);
  });
}

TEST_F(AssociationTest, ItsEndReachesEveryOpenStreamOnceAndALateHandlerAsks) {
  StreamEnd* a = Open();
  StreamEnd* b = Open();
  lt_.Run([&] {
    a->Send("a");
    b->Send("b");
  });
  ASSERT_TRUE(WaitFor([&] { return accepted_.size() == 2; }));
  lt_.Run([&] {
    dialer_->Close();
    for (StreamEnd* e : {a, b}) {
      EXPECT_EQ(e->errors, std::vector<std::string>{"association ended"});
      EXPECT_FALSE(e->s->Writable());
    }
    // A handler that comes after the news still learns of it.
    ASSERT_NE(a->s->Failure(), nullptr);
    EXPECT_EQ(a->s->Failure()->Text(), "association ended");
    dialer_->Close();
    EXPECT_EQ(a->errors.size(), 1u) << "told once";
  });
}

}  // namespace
}  // namespace vantrel::testing
