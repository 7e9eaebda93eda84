// The gateway's start-up and accept loop: the port scan, the per-user data folder and port file,
// and one thread per accepted client.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/tcp.h"
#include "base/thread.h"
#include "socks5/socks5.h"

namespace vantrel {

inline constexpr int kFirstPort = 18899;
inline constexpr int kLastPort = 65535;

// The absolute folder of the program's invocation path argv0 ("." when it has no folder part),
// with "/" for every "\"; "./" when the working folder cannot be found. No trailing slash.
std::string GetCurrentPath(std::string_view argv0);
// "$HOME/.config/Vantrel/" (made with its parents when missing; a failure is silent), or
// GetCurrentPath(argv0) when HOME is unset or empty.
std::string GetUserDataPath(std::string_view argv0);
// Makes path and its missing parents (mode 0777 before the umask) unless PathExists(path).
void MkDir(const std::string& path);
// True when stat(path) succeeds or fails with EEXIST.
bool PathExists(const std::string& path);

// Listens on 127.0.0.1 at the first port from `first` to `last` that can be bound, logging
// "Failed on listening: <error>" for each one that cannot. False when none could be bound.
bool ListenOnFirstFreePort(int first, int last, std::unique_ptr<TcpListener>* out, int* port);

// Writes the port's digits to `path` (made with mode 0666 before the umask) and nothing else:
// an older, longer content does not survive. Failures are silent.
void WritePortFile(const std::string& path, int port);

// How long the accept loop pauses after a failed accept. Running out of descriptors or memory
// does not clear by retrying at once, so those waits grow from 5 ms to 1 s; any other failure
// and any success bring the wait back to none.
class AcceptBackoff {
 public:
  std::chrono::milliseconds OnError(const ErrorPtr& err);
  void OnSuccess() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

// Owns the per-client threads. Each one ends on its own; the accept loop joins those that have
// ended with Reap at its next accept, so nothing is detached. (An ended thread is already gone
// from the system; until it is joined only its stack is kept.) Thread-safe.
class ClientThreads {
 public:
  // Runs fn on a new thread. False when no thread could be started (fn is then dropped).
  bool Start(std::function<void()> fn);
  // Joins every thread that has finished its function.
  void Reap();
  size_t Running();

 private:
  std::mutex mu_;
  std::list<Thread> running_;
  std::list<Thread> finished_;
};

// Accepts clients for ever, each served by process(conn, dial) on its own thread.
[[noreturn]] void AcceptLoop(TcpListener& listener, const Dialer& dial);

}  // namespace vantrel
