#!/usr/bin/env bash
# Short fetches through tunnel mode across the emulated link: an HTTP/1.1 server in emuB
# (../shared/linklab/fetch_server.py, files of 8-60 KB, each response with Content-Length and the
# connection closed after it), an exit bridge in emuB (keyed, allowed to dial only the server's
# address), the gateway in emuA, and six clients in emuA each making N requests in a row, a new
# SOCKS5 connection for each (../shared/linklab/short_fetches.py). One line per run and profile:
# fetches, errors (a fetch still unfinished after 30 s is a stall), median, p99 and max.
#
# Needs root (namespaces, TUN devices), gcc, iproute2 and python3. Builds vantrel and
# vantrel-bridge (Release, -j2) into build/release when VANTREL_BIN_DIR is not given. Stops
# everything it starts.
#
#   bench/linklab/fetches.sh [--runs R] [--requests N] [--profiles "fast standard"]
#                            [--delay MS] [--jitter MS] [--loss PCT]
set -euo pipefail

. "$(dirname "$0")/common.sh"
RUNS=1 REQUESTS=40 PROFILES="fast standard" DELAY=50 JITTER=10 LOSS=5
while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --requests) REQUESTS=$2; shift 2 ;;
    --profiles) PROFILES=$2; shift 2 ;;
    --delay) DELAY=$2; shift 2 ;;
    --jitter) JITTER=$2; shift 2 ;;
    --loss) LOSS=$2; shift 2 ;;
    *) usage ;;
  esac
done
linklab_require netsetup.sh
require_root
vantrel_bins

IP_B=10.77.0.2 HTTP_PORT=8080 EXIT_PORT=7400
STATE=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-fetches.XXXXXX")
cleanup() {
  stop_all
  "$LINKLAB/netsetup.sh" down >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$LINKLAB/netsetup.sh" up --delay "$DELAY" --jitter "$JITTER" --loss "$LOSS" --max-seconds 7200 >/dev/null
head -c 32 /dev/urandom | base64 >"$STATE/key"
chmod 600 "$STATE/key"
start_bg emuB "$STATE/server.log" python3 "$LINKLAB/fetch_server.py" --port $HTTP_PORT
server=${pids[0]}
wait_port emuB $HTTP_PORT t

for profile in $PROFILES; do
  for run in $(seq "$RUNS"); do
    start_bg emuB "$STATE/bridge-$profile-$run.log" "$VANTREL_BIN_DIR/bridge/vantrel-bridge" \
      --listen $IP_B:$EXIT_PORT --exit --key-file "$STATE/key" --allow $IP_B/32 --profile "$profile"
    start_bg emuA "$STATE/gateway-$profile-$run.log" env HOME="$STATE/home" \
      "$VANTREL_BIN_DIR/gateway/vantrel" --via $IP_B:$EXIT_PORT --key-file "$STATE/key" --profile "$profile"
    wait_port emuB $EXIT_PORT u
    wait_port emuA 18899 t
    printf '%s run %s: ' "$profile" "$run"
    ip netns exec emuA python3 "$LINKLAB/short_fetches.py" 18899 "$REQUESTS" $HTTP_PORT
    # The server stays; the gateway and the bridge start afresh for each run.
    for p in "${pids[@]}"; do [ "$p" = "$server" ] || stop_pid "$p"; done
    pids=("$server")
    dead=$(grep -c "link dead" "$STATE/bridge-$profile-$run.log" || true)
    [ "$dead" = 0 ] || echo "  bridge: $dead sessions ended as link dead ($STATE/bridge-$profile-$run.log)"
  done
done
