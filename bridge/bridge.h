// Bridge: accepts KCP sessions from a Listener and forwards each one to a TCP target.
//
// Every accepted session gets its own relay thread: it tunes the session like the gateway does,
// dials the target and runs the gateway's two-copy relay between them. A target that refuses
// costs only that session. Shutdown ends everything: the listener, then every relay.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/tcp.h"
#include "base/thread.h"
#include "kcp/listener.h"
#include "kcp/sess.h"

namespace vantrel::bridge {

// How long a relay whose target has ended its stream waits for the peer to acknowledge what was
// already written to the session before closing it (KCP has no end-of-stream of its own, and
// closing drops whatever is not yet acknowledged).
inline constexpr auto kDrainLinger = std::chrono::seconds(30);

class Bridge {
 public:
  Bridge(std::shared_ptr<Listener> listener, std::string target);
  // Shuts down and waits for every relay thread.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Accepts sessions until the listener closes, then closes every relay and returns once all
  // relay threads have ended. Returns null after Shutdown, or the error that ended accepting
  // (also logged). Call it once.
  ErrorPtr Serve();
  // Closes the listener and every relay. Thread-safe; later calls do nothing.
  void Shutdown();
  // Relays running now (for tests).
  size_t ActiveRelays() const;

 private:
  struct Relay {
    std::shared_ptr<UDPSession> sess;
    std::shared_ptr<TcpConn> tcp;  // set once the target answered
    Thread thread;
  };

  void RunRelay(uint64_t id, std::shared_ptr<UDPSession> sess);
  // Moves the relay's thread to done_ and forgets the relay. Called by the relay thread at its end.
  void Finish(uint64_t id);
  void JoinDone();

  const std::shared_ptr<Listener> listener_;
  const std::string target_;
  ClosedSignal stop_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // relays_ became empty
  std::map<uint64_t, Relay> relays_;
  std::vector<Thread> done_;  // ended relay threads, joined by the accept loop or at the end
  uint64_t next_id_ = 0;
  bool served_ = false;
};

}  // namespace vantrel::bridge
