// vantrel-bridge: the far side of Vantrel. Accepts KCP sessions on a UDP port and forwards each
// one to a TCP service, so that a gateway's clients can reach that service over KCP.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/key_file.h"
#include "app/startup.h"
#include "base/event_loop.h"
#include "base/log.h"
#include "bridge/bridge.h"
#include "bridge/options.h"
#include "kcp/aead.h"
#include "ops/reporters.h"
#include "session/tuning.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  using bridge::Options;
  // Before anything is written: a reader that goes away must not kill the bridge.
  PrepareProcess();

  Options opts = bridge::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  switch (opts.action) {
    case Options::Action::kHelp:
      std::fputs(bridge::Usage().c_str(), stdout);
      return 0;
    case Options::Action::kVersion:
      std::printf("vantrel-bridge %s\n", bridge::kBridgeVersion);
      return 0;
    case Options::Action::kError:
      std::fprintf(stderr, "vantrel-bridge: %s\n", opts.error.c_str());
      return 2;
    case Options::Action::kRun:
      break;
  }
  const CommonOptions& common = opts.common;
  if (!opts.genkey.empty()) {
    if (ErrorPtr err = GenerateKeyFile(opts.genkey)) {
      std::fprintf(stderr, "vantrel-bridge: %s\n", err->Text().c_str());
      return 1;
    }
    std::printf("Wrote a new key to %s\n", opts.genkey.c_str());
    return 0;
  }
  SetLogFormat(common.logFormat);
  SetLogDebug(common.logDebug);
  bridge::SessionLimits limits;
  limits.liveness = RelayLiveness(common.keepaliveSeconds, common.idleTimeoutSeconds);
  limits.maxSessions = opts.maxSessions;
  limits.newSessionsPerSource = opts.newSessionsPerSource;
  limits.tuning = opts.exit ? common.tunnelTuning : common.tuning;
  if (ErrorPtr err = LoadKey(common.keyFile, &limits.key)) {
    std::fprintf(stderr, "vantrel-bridge: %s\n", err->Text().c_str());
    return 2;
  }
  if (opts.exit) {
    auto policy = std::make_shared<bridge::ExitPolicy>();
    // Checked when parsed: every rule is well formed.
    for (const std::string& rule : opts.allow) policy->Add(true, rule);
    for (const std::string& rule : opts.deny) policy->Add(false, rule);
    limits.exit = std::move(policy);
    limits.udpAnySource = opts.udpAnySource;
  }

  LoopGroup loops(0);
  std::unique_ptr<bridge::Bridge> server;
  // The listener's socket is shared by every session, which cannot size it themselves.
  if (ErrorPtr err = bridge::Bridge::Listen(loops, opts.listen, opts.target,
                                            limits.tuning.socketBuffer, &server, limits)) {
    std::fprintf(stderr, "vantrel-bridge: %s\n", err->Text().c_str());
    return 1;
  }
  Reporters reporters;
  if (ErrorPtr err = StartReporters(
          loops, common.Reports(),
          [&server](int signo) {
            Logf("Received SIG%s, shutting down\n", sigabbrev_np(signo));
            server->Shutdown();
          },
          &reporters)) {
    std::fprintf(stderr, "vantrel-bridge: %s\n", err->Text().c_str());
    return 1;
  }
  // A range reads "[::]:4000-4099".
  std::string listening = server->Addr().ToString();
  if (server->Ports() > 1) {
    listening += "-" + std::to_string(server->Addr().Port() + server->Ports() - 1);
  }
  if (opts.exit) {
    Logf("Listening on %s (UDP), exit to the destinations each session names\n",
         listening.c_str());
  } else {
    Logf("Listening on %s (UDP), forwarding to %s (TCP)\n", listening.c_str(),
         opts.target.c_str());
  }
  if (!limits.key) {
    Logf("No --key-file: anyone who can reach %s can reach %s through it\n",
         server->Addr().ToString().c_str(), opts.target.c_str());
  }
  ErrorPtr failure = server->Serve();
  reporters = Reporters();
  server.reset();
  Logf("Stopped\n");
  return failure ? 1 : 0;
}
