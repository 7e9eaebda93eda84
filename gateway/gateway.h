// The gateway's start-up and accept path: the port scan, the per-user data folder and port file,
// and the Gateway that accepts clients onto the event loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/backoff.h"
#include "base/error.h"
#include "base/event_loop.h"
#include "base/resolver.h"
#include "base/tcp.h"
#include "session/tuning.h"
#include "gateway/client.h"
#include "tunnel/via_path.h"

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

// The gateway's own defaults: keepalive 10 s, no idle timeout, the dead-link rule; no key, no
// tunnel.
inline CarryOptions DefaultCarry() {
  CarryOptions c;
  c.liveness = RelayLiveness(kDefaultKeepaliveSeconds, DefaultIdleTimeoutSeconds(false));
  return c;
}

// Serves SOCKS5 clients on a set of loops: accepts on the first loop and hands each new client
// to the loops in turn (in tunnel mode all to the first, where the association with the bridge
// lives), each carried as `carry` says (gateway/carrier/carrier.h). Runs until destroyed;
// destroying it ends every client and relay. Start and the destructor from one thread that is not
// a loop thread.
class Gateway final : public FdHandler {
 public:
  Gateway(LoopGroup& loops, std::unique_ptr<TcpListener> listener,
          CarryOptions carry = DefaultCarry());
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  void Start();
  // Clients being served now, summed over the loops (tests).
  size_t Clients();

  void OnEvents(uint32_t events) override;

 private:
  void AcceptSome();

  LoopGroup& loops_;
  std::unique_ptr<TcpListener> listener_;
  EventLoop& acceptLoop_;
  // Tunnel mode: the association with the bridge, on the accept loop, where every tunnel-mode
  // client lives (one association is one loop's work).
  std::unique_ptr<ViaPath> via_;
  const CarryOptions carry_;
  Resolver resolver_;
  AcceptBackoff backoff_;
  Timer resume_;                    // re-watches the listener after a back-off pause
  std::vector<ClientSet> clients_;  // one per loop, touched on that loop only
  size_t nextLoop_ = 0;             // accept loop only
};

}  // namespace vantrel
