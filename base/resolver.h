// Resolver: name resolution off the event loops. getaddrinfo blocks for as long as the system's
// resolver takes, so a small pool of threads does it and posts each answer back to the loop that
// asked.
//
// Thread safety: Resolve is thread-safe. Destroying the resolver stops its threads once their
// current lookup returns; requests not yet started are dropped unanswered.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/event_loop.h"
#include "base/sockaddr.h"

namespace vantrel {

class Resolver {
 public:
  using Done = std::function<void(ErrorPtr err, SockAddr addr)>;

  // Starts `threads` threads (at least one) at once, so that a process's thread count does not
  // change once it serves.
  explicit Resolver(int threads);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Resolves "host:port" as Resolve() in base/sockaddr.h does, then runs done on `loop`. A
  // numeric address is answered at once, on the calling thread (call it on `loop`).
  void Resolve(std::string hostport, int socktype, EventLoop* loop, Done done);

 private:
  struct Request {
    std::string hostport;
    int socktype;
    EventLoop* loop;
    Done done;
  };
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

}  // namespace vantrel
