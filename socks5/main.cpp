// vantrel: a SOCKS5 gateway on 127.0.0.1 that carries every CONNECT over KCP to the target's
// UDP port. No options: it takes the first free port from 18899, records it in the port file
// and serves until it is killed.
#include <csignal>
#include <cstdlib>

#include "base/log.h"
#include "kcp/timedsched.h"
#include "socks5/gateway.h"
#include "socks5/hangup_watch.h"
#include "socks5/kcp_upstream.h"

int main(int /*argc*/, char** argv) {
  using namespace vantrel;
  // A client that leaves must cost an error return, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The transport's scheduler and the relays' hang-up watch live as long as the process; they are
  // started before any client, so that a client's own threads are all that come and go.
  sessionSched();
  HangupWatch::Get();

  std::unique_ptr<TcpListener> listener;
  int port = 0;
  if (!ListenOnFirstFreePort(kFirstPort, kLastPort, &listener, &port)) {
    Logf("No free port from %d to %d\n", kFirstPort, kLastPort);
    return EXIT_FAILURE;
  }
  Logf("Listening on 127.0.0.1:%d\n", port);
  WritePortFile(GetUserDataPath(argv[0] ? argv[0] : "") + "/proxyport", port);
  AcceptLoop(*listener, DialKcp);
}
