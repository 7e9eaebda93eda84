// vantrel: a SOCKS5 gateway on 127.0.0.1 that carries every CONNECT over KCP to the target's
// UDP port. It takes the first free port from 18899, records it in the port file and serves
// until it is killed. Its options (gateway/options.h) choose the key, the sessions' tuning and
// liveness, and the log format; none changes where it listens.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/event_loop.h"
#include "base/log.h"
#include "base/port_range.h"
#include "base/sockaddr.h"
#include "gateway/gateway.h"
#include "gateway/options.h"
#include "kcp/aead.h"
#include "ops/reporters.h"
#include "session/tuning.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  GatewayOptions opts =
      ParseGatewayArgs(std::vector<std::string>(argv + 1, argv + argc), DefaultGatewayConfig());
  switch (opts.action) {
    case GatewayOptions::Action::kHelp:
      std::fputs(GatewayUsage().c_str(), stdout);
      return 0;
    case GatewayOptions::Action::kVersion:
      std::printf("vantrel %s\n", kGatewayVersion);
      return 0;
    case GatewayOptions::Action::kError:
      std::fprintf(stderr, "vantrel: %s\n", opts.error.c_str());
      return 2;
    case GatewayOptions::Action::kRun:
      break;
  }
  const CommonOptions& common = opts.common;
  SetLogFormat(common.logFormat);
  SetLogDebug(common.logDebug);
  CarryOptions carry;
  carry.liveness = RelayLiveness(common.keepaliveSeconds, common.idleTimeoutSeconds);
  carry.tuning = opts.via.empty() ? common.tuning : common.tunnelTuning;
  carry.fastOpen = opts.fastOpen;
  carry.viaPolicy = opts.viaPolicy;
  if (ErrorPtr err = LoadKey(common.keyFile, &carry.key)) {
    std::fprintf(stderr, "vantrel: %s\n", err->Text().c_str());
    return 2;
  }
  carry.hop = opts.hop;
  for (const ViaOption& v : opts.via) {
    ViaExit exit{SockAddr(), carry.key, {}};
    std::string host, why;
    SplitHostPortRange(v.hostPort, false, &host, &exit.ports, &why);  // checked by the parse
    const std::string first = std::to_string(exit.ports.first);
    const std::string resolvable =
        host.find(':') != std::string::npos ? "[" + host + "]:" + first : host + ":" + first;
    if (ErrorPtr err = Resolve(resolvable, SOCK_DGRAM, &exit.bridge)) {
      std::fprintf(stderr, "vantrel: --via %s: %s\n", v.hostPort.c_str(), err->Text().c_str());
      return 2;
    }
    if (!v.keyFile.empty()) {
      if (ErrorPtr err = LoadKey(v.keyFile, &exit.key)) {
        std::fprintf(stderr, "vantrel: --via %s: %s\n", v.hostPort.c_str(), err->Text().c_str());
        return 2;
      }
    }
    carry.exits.push_back(std::move(exit));
  }

  PrepareProcess();

  std::unique_ptr<TcpListener> listener;
  int port = 0;
  if (!ListenOnFirstFreePort(kFirstPort, kLastPort, &listener, &port)) {
    Logf("No free port from %d to %d\n", kFirstPort, kLastPort);
    return EXIT_FAILURE;
  }
  // The loops exist before the gateway says it listens: the threads it has at that line are the
  // ones it keeps, and clients add none.
  LoopGroup loops(0);
  Gateway gateway(loops, std::move(listener), std::move(carry));
  Reporters reporters;
  if (ErrorPtr err = StartReporters(loops, common.Reports(), nullptr, &reporters)) {
    std::fprintf(stderr, "vantrel: %s\n", err->Text().c_str());
    return 1;
  }
  Logf("Listening on 127.0.0.1:%d\n", port);
  WritePortFile(GetUserDataPath(argv[0] ? argv[0] : "") + "/proxyport", port);
  gateway.Start();
  // The loops serve every client; this thread only waits until the process is killed.
  for (;;) pause();
}
