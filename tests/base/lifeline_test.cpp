#include "base/lifeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/event_loop.h"
#include "support/loop_fixture.h"

namespace vantrel {
namespace {

TEST(LifelineTest, TokensHoldExactlyWhileTheirObjectLives) {
  EXPECT_FALSE(Lifeline::Token().Alive());  // a token of nothing
  Lifeline::Token early, copy;
  {
    Lifeline life;
    early = life.Watch();
    copy = early;
    const Lifeline::Token late = life.Watch();
    EXPECT_TRUE(early.Alive());
    EXPECT_TRUE(copy.Alive());
    EXPECT_TRUE(late.Alive());
  }
  EXPECT_FALSE(early.Alive());
  EXPECT_FALSE(copy.Alive());
  // Another object's tokens are its own.
  Lifeline next;
  const Lifeline::Token fresh = next.Watch();
  EXPECT_FALSE(early.Alive());
  EXPECT_TRUE(fresh.Alive());
}

// An object that calls out to a handler which may destroy it, and then goes on with its own
// work only if it still exists. Under AddressSanitizer a use after the handler freed it fails.
class Caller {
 public:
  explicit Caller(std::function<void()> handler) : handler_(std::move(handler)) {}
  // Returns whether the object was still there after the call.
  bool CallOut(int* after) {
    const Lifeline::Token alive = life_.Watch();
    handler_();
    if (!alive.Alive()) return false;
    ++calls_;
    *after = calls_;
    return true;
  }

 private:
  std::function<void()> handler_;
  int calls_ = 0;
  Lifeline life_;
};

TEST(LifelineTest, AnObjectItsHandlerDestroyedTouchesNothingAfterTheCall) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "the handler destroys it" : "the handler leaves it");
    std::unique_ptr<Caller> owner;
    owner = std::make_unique<Caller>([&] {
      if (destroy) owner.reset();
    });
    int after = 0;
    EXPECT_EQ(owner ? owner->CallOut(&after) : false, !destroy);
    EXPECT_EQ(after, destroy ? 0 : 1);
    EXPECT_EQ(owner == nullptr, destroy);
  }
}

// A lookup on another thread whose answer is posted back to the owner's loop, as the resolver
// does: the answer reaches an object still there and is dropped for one destroyed meanwhile.
struct Asker {
  int answers = 0;
  Lifeline life;
};

TEST(LifelineTest, AnAnswerFromAnotherThreadReachesOnlyAnObjectStillThere) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "destroyed before the answer" : "there for the answer");
    testing::LoopThread lt;
    EventLoop* loop = lt.Loop();
    auto asker = std::make_unique<Asker>();
    Asker* raw = asker.get();
    std::promise<Lifeline::Token> asked;
    std::promise<void> decided;
    std::thread lookup([loop, raw, token = asked.get_future(),
                        go = decided.get_future()]() mutable {
      const Lifeline::Token alive = token.get();
      go.wait();
      loop->QueueInLoop([raw, alive] {
        if (alive.Alive()) ++raw->answers;
      });
    });
    lt.Run([&] { asked.set_value(asker->life.Watch()); });
    lt.Run([&] {
      if (gone) asker.reset();
    });
    decided.set_value();
    lookup.join();
    int answers = -1;
    lt.Run([&] { answers = asker ? asker->answers : 0; });  // after the posted answer
    EXPECT_EQ(answers, gone ? 0 : 1);
    lt.Run([&] { asker.reset(); });
  }
}

}  // namespace
}  // namespace vantrel
