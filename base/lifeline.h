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
// What is still deferred to a later turn (EventLoop::QueueInLoop) is deferred for other reasons,
// which no token in the object covers: an on-end callback, where the owner drops the object, runs
// on a later turn so that it never runs inside a call the owner itself is making (its Start or
// Stop, a walk over the set that holds the object: the owner's frames, not the object's), nor
// inside the many frames of the object's own that go on after it has ended (a relay ends from
// deep inside its copy loops). Likewise a session hears of a failed send from the loop, not from
// inside the call that flushed it; and an association is closed on a later turn, not inside its
// own session's error callback.
//
// Threading: Watch, the destructor and reading a token belong to the owner's thread (its loop).
// A token may be carried through another thread (a resolver thread holds it until it posts its
// answer back to the loop): only its reference count is touched there, and that is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace vantrel {

class Lifeline {
  // Shared by the lifeline and its tokens; the last of them frees it. Counted by hand rather than
  // through std::shared_ptr: a type-erased control block would make a sanitizer build look up
  // type information the first time a timer runs, which needs a descriptor a process out of them
  // does not have.
  struct Flag {
    std::atomic<uint32_t> refs{1};  // the lifeline's own, and one per token
    bool alive = true;              // written and read on the owner's thread only
  };
  static void Release(Flag* f) {
    if (f != nullptr && f->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete f;
  }

 public:
  class Token {
   public:
    Token() = default;  // holds nothing: never alive
    Token(const Token& o) : flag_(o.flag_) {
      if (flag_ != nullptr) flag_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Token(Token&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    Token& operator=(Token o) noexcept {
      std::swap(flag_, o.flag_);
      return *this;
    }
    ~Token() { Release(flag_); }
    bool Alive() const { return flag_ != nullptr && flag_->alive; }

   private:
    friend class Lifeline;
    explicit Token(Flag* counted) : flag_(counted) {}
    Flag* flag_ = nullptr;
  };

  Lifeline() = default;
  ~Lifeline() {
    if (flag_ != nullptr) {
      flag_->alive = false;
      Release(flag_);
    }
  }
  // Not copied or moved with the object: a token watches one object, where it was made.
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;

  // The flag is made on the first watch, so an object never watched pays nothing.
  Token Watch() {
    if (flag_ == nullptr) flag_ = new Flag;
    flag_->refs.fetch_add(1, std::memory_order_relaxed);
    return Token(flag_);
  }

 private:
  Flag* flag_ = nullptr;
};

}  // namespace vantrel
