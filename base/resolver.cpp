/*
 * Worker threads take requests from one queue guarded by mu_, look each up and queue the callback
 * on the request's loop. The destructor sets the stop flag and empties the queue under that lock,
 * then wakes and joins the workers.
 */
#include "base/resolver.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>

namespace vantrel {

Resolver::Resolver(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) {
    threads_.emplace_back([this] { Run(); });
    pthread_setname_np(threads_.back().native_handle(), "resolver");
  }
}

Resolver::~Resolver() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Resolver::Resolve(std::string hostport, int socktype, EventLoop* loop, Done done) {
  SockAddr numeric;
  if (SockAddr::ParseNumeric(hostport, &numeric)) {
    done(nullptr, numeric);
    return;
  }
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Request{std::move(hostport), socktype, loop, std::move(done)});
  }
  cv_.notify_one();
}

void Resolver::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Request r = std::move(queue_.front());
    queue_.pop_front();
    // Lets other workers and Resolve callers use the queue during the blocking lookup.
    lock.unlock();
    SockAddr addr;
    ErrorPtr err = vantrel::Resolve(r.hostport, r.socktype, &addr);
    // The loop is held as a raw pointer, so it must outlive the request.
    r.loop->QueueInLoop([done = std::move(r.done), err, addr] { done(err, addr); });
    lock.lock();
  }
}

}  // namespace vantrel
