// Lifeline: the one way an object lets code that runs after a call out, or later, find out whether
// the object still exists.
//
// The object holds a Lifeline member; Watch() hands out a Token, a cheap copyable value that holds
// until the Lifeline is destroyed. It covers both cases in which a callback may outlive its object:
//  - a handler it called may have destroyed it: take a token before the call, and touch nothing
//    of the object after it unless the token still holds;
//  - an answer that comes later (a resolver's, a functor queued on the loop) may find it gone:
//    capture a token beside `this`, and do nothing when it no longer holds.
//
// What is still deferred to a later turn (EventLoop::QueueInLoop) is deferred for another reason,
// which no token in the object can cover: an on-end callback, where the owner drops the object,
// runs on a later turn so that it never runs inside a call the owner itself is making (its Start
// or Stop, a walk over the set that holds the object), whose frames are the owner's, not the
// object's. Likewise a session hears of a failed send from the loop, not from inside the call
// that flushed it.
//
// Threading: Watch, the destructor and reading a token belong to the owner's thread (its loop).
// A token may be carried through another thread (a resolver thread holds it until it posts its
// answer back to the loop): only its reference count is touched there, and that is atomic.
#pragma once

#include <memory>

namespace vantrel {

class Lifeline {
 public:
  class Token {
   public:
    Token() = default;  // holds nothing: never alive
    bool Alive() const { return flag_ && *flag_; }

   private:
    friend class Lifeline;
    explicit Token(std::shared_ptr<const bool> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<const bool> flag_;
  };

  Lifeline() = default;
  ~Lifeline() {
    if (flag_) *flag_ = false;
  }
  // Not copied or moved with the object: a token watches one object, where it was made.
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;

  // The flag is made on the first watch, so an object never watched pays nothing.
  Token Watch() {
    if (!flag_) flag_ = std::make_shared<bool>(true);
    return Token(flag_);
  }

 private:
  std::shared_ptr<bool> flag_;
};

}  // namespace vantrel
