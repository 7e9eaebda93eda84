// One direction of a simulated network, in virtual time (the caller's millisecond counter; nothing
// sleeps): each datagram is dropped with probability `loss`, sent twice with probability `dup`,
// and arrives after `delay` plus a uniform jitter in [0, jitter]. By default later datagrams
// overtake earlier ones; a FIFO channel keeps them in order, as a real link's queue does. A rate
// limit (bytes per ms) serialises datagrams behind one another and drops what would wait longer
// than queueMs for its turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace vantrel {

class Channel {
 public:
  Channel(uint64_t seed, double loss, double dup, uint64_t delay, uint64_t jitter)
      : rng_(seed), loss_(loss), dup_(dup), delay_(delay), jitter_(0, jitter) {}

  void SetFifo(bool fifo) { fifo_ = fifo; }
  void SetRate(double bytesPerMs, double queueMs) {
    rate_ = bytesPerMs;
    queueMs_ = queueMs;
  }

  void Send(const uint8_t* buf, size_t size, uint64_t now) {
    ++offered_;
    double leave = static_cast<double>(now);
    if (rate_ > 0) {
      const double start = std::max(leave, busyUntil_);
      if (start - leave > queueMs_) {
        ++dropped_;
        ++overflowed_;
        return;
      }
      busyUntil_ = start + static_cast<double>(size) / rate_;
      leave = busyUntil_;
    }
    if (coin_(rng_) < loss_) {
      ++dropped_;
      return;
    }
    int copies = coin_(rng_) < dup_ ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      uint64_t at = static_cast<uint64_t>(leave) + delay_ + jitter_(rng_);
      if (fifo_) at = lastAt_ = std::max(at, lastAt_);
      queue_.push(Item{at, seq_++, std::vector<uint8_t>(buf, buf + size)});
    }
  }
  bool Due(uint64_t now) const { return !queue_.empty() && queue_.top().at <= now; }
  std::vector<uint8_t> Pop() {
    std::vector<uint8_t> d = std::move(const_cast<Item&>(queue_.top()).bytes);
    queue_.pop();
    return d;
  }
  uint64_t NextAt() const { return queue_.empty() ? UINT64_MAX : queue_.top().at; }
  uint64_t Offered() const { return offered_; }
  uint64_t Dropped() const { return dropped_; }
  uint64_t Overflowed() const { return overflowed_; }  // of those dropped, by a full queue

 private:
  struct Item {
    uint64_t at, seq;
    std::vector<uint8_t> bytes;
    bool operator>(const Item& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> coin_{0.0, 1.0};
  double loss_, dup_;
  uint64_t delay_;
  std::uniform_int_distribution<uint64_t> jitter_;
  bool fifo_ = false;
  uint64_t lastAt_ = 0;
  double rate_ = 0, queueMs_ = 0, busyUntil_ = 0;
  uint64_t seq_ = 0, offered_ = 0, dropped_ = 0, overflowed_ = 0;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
};

}  // namespace vantrel
