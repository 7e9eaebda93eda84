#!/usr/bin/env bash
# Tunnel mode across the emulated link of ../shared/linklab, beside plain TCP in the same run:
#   first-byte  a new connection's first answer: connect, 100 bytes, the first echo byte
#               (tunnel_probe.py), straight over TCP, through `--via`, and through `--via
#               --fast-open`, each on a warm association (one connection made first)
#   close       the client's end, then the server's, crossing back: shutdown(SHUT_WR) to EOF
#   echo        a 100-byte echo every 20 ms (latency_client.py) on a warm association: ECHO_WARM
#               seconds of it first (not counted), then FAIR_SECONDS counted; the link for it:
#               --echo-jitter MS (5) and --echo-loss PCT (5) each way, no rate limit
#   fairness    the same echo alone, then beside a bulk upload through the same gateway, so on
#               the same association: the echo's p99 both times
#               (the bulk sized to last about as long at 0.9 of the link; its rate is printed)
#   after-echo  a bulk upload (AFTER_BULK bytes) on a fresh association, then one on an
#               association that carried ECHO_WARM seconds of echo first, once per seed of
#               --after-seeds, at --after-rate MBIT (200) and --fair-loss: MB/s and wire bytes
#               per payload byte (the link's IP bytes both ways during the upload)
# The link: --delay MS each way (25), --jitter MS (0), --loss PCT each way (0 for first-byte
# and close; fairness and after-echo use --fair-loss, 2), --rate MBIT for the fairness rows (50).
#
#   bench/linklab/tunnel.sh [--delay MS] [--jitter MS] [--loss PCT] [--count N]
#                           [--profiles "standard fast"] [--after-seeds "1 2 3 4 5"]
#                           [--skip first-byte,close,echo,fairness,after-echo]
# Needs root; builds vantrel and vantrel-bridge (Release) unless VANTREL_BIN_DIR is given.
set -euo pipefail
. "$(dirname "$0")/common.sh"

DELAY=25 JITTER=0 LOSS=0 FAIR_LOSS=2 RATE=50 COUNT=40 PROFILES="standard fast" SKIP="" FAIR_SECONDS=20
ECHO_JITTER=5 ECHO_LOSS=5 ECHO_WARM=10 AFTER_SEEDS="1 2 3 4 5" AFTER_RATE=200 AFTER_BULK=20000000
while [ $# -gt 0 ]; do
  case $1 in
    --delay) DELAY=$2; shift 2 ;;
    --jitter) JITTER=$2; shift 2 ;;
    --loss) LOSS=$2; shift 2 ;;
    --fair-loss) FAIR_LOSS=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --count) COUNT=$2; shift 2 ;;
    --profiles) PROFILES=$2; shift 2 ;;
    --skip) SKIP=$2; shift 2 ;;
    --fair-seconds) FAIR_SECONDS=$2; shift 2 ;;
    --echo-jitter) ECHO_JITTER=$2; shift 2 ;;
    --echo-loss) ECHO_LOSS=$2; shift 2 ;;
    --after-seeds) AFTER_SEEDS=$2; shift 2 ;;
    --after-rate) AFTER_RATE=$2; shift 2 ;;
    *) usage ;;
  esac
done
linklab_require netsetup.sh
require_root
install_missing gcc:gcc ip:iproute2 ss:iproute2 python3:python3
vantrel_bins

IP_B=10.77.0.2 ECHO=7000 SINK=7001 EXIT_PORT=7400
HERE=$(cd "$(dirname "$0")" && pwd)
STATE=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-tunnel.XXXXXX")
cleanup() {
  stop_all
  "$LINKLAB/netsetup.sh" down >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
head -c 32 /dev/urandom | base64 >"$STATE/key"
chmod 600 "$STATE/key"
skipped() { [[ ",$SKIP," == *",$1,"* ]]; }

# up LINK-ARGS...: the link, the echo server and an exit bridge for each profile run.
up() {
  "$LINKLAB/netsetup.sh" up "$@" --max-seconds 3600 >/dev/null
  start_bg emuB "$STATE/echo.log" python3 "$LINKLAB/echo_server.py" --port $ECHO --sink-port $SINK \
    --max-seconds 3600
  wait_port emuB $ECHO t
}
down() {
  stop_all
  "$LINKLAB/netsetup.sh" down >/dev/null 2>&1 || true
}
# gateways PROFILE: an exit in B and two gateways in A, plain (port 18899) and fast open (18900).
gateways() {
  start_bg emuB "$STATE/bridge-$1.log" "$VANTREL_BIN_DIR/bridge/vantrel-bridge" \
    --listen $IP_B:$EXIT_PORT --exit --key-file "$STATE/key" --allow $IP_B/32 --profile "$1"
  wait_port emuB $EXIT_PORT u
  start_bg emuA "$STATE/gw-$1.log" env HOME="$STATE/home1" "$VANTREL_BIN_DIR/gateway/vantrel" \
    --via $IP_B:$EXIT_PORT --key-file "$STATE/key" --profile "$1"
  wait_port emuA 18899 t
  start_bg emuA "$STATE/gw-fo-$1.log" env HOME="$STATE/home2" "$VANTREL_BIN_DIR/gateway/vantrel" \
    --via $IP_B:$EXIT_PORT --key-file "$STATE/key" --profile "$1" --fast-open
  wait_port emuA 18900 t
}
probe() { # probe LABEL MODE [--proxy PORT]
  local label=$1
  shift
  printf '%-24s ' "$label"
  ip netns exec emuA python3 "$HERE/tunnel_probe.py" "$@"
}

if ! skipped first-byte || ! skipped close; then
  up --delay "$DELAY" --jitter "$JITTER" --loss "$LOSS"
  echo "link: $DELAY ms each way, jitter $JITTER ms, loss $LOSS%"
  for profile in $PROFILES; do
    gateways "$profile"
    for port in 18899 18900; do  # warm both associations
      ip netns exec emuA python3 "$HERE/tunnel_probe.py" first-byte $IP_B $ECHO --proxy $port \
        --count 1 >/dev/null
    done
    for mode in first-byte close; do
      skipped $mode && continue
      probe "$mode tcp-direct" $mode $IP_B $ECHO --count "$COUNT"
      probe "$mode via/$profile" $mode $IP_B $ECHO --proxy 18899 --count "$COUNT"
      probe "$mode fast-open/$profile" $mode $IP_B $ECHO --proxy 18900 --count "$COUNT"
    done
    stop_pid "${pids[-1]}"; stop_pid "${pids[-2]}"; stop_pid "${pids[-3]}"
    unset 'pids[-1]' 'pids[-2]' 'pids[-3]'
  done
  down
fi

if ! skipped echo; then
  up --delay "$DELAY" --jitter "$ECHO_JITTER" --loss "$ECHO_LOSS"
  echo "link: $DELAY ms each way, jitter $ECHO_JITTER ms, loss $ECHO_LOSS%"
  for profile in $PROFILES; do
    printf '%-24s ' "echo tcp-direct"
    ip netns exec emuA python3 "$LINKLAB/latency_client.py" --direct --target $IP_B:$ECHO \
      --duration "$FAIR_SECONDS"
    gateways "$profile"
    ip netns exec emuA python3 "$LINKLAB/latency_client.py" --proxy 127.0.0.1:18899 \
      --target $IP_B:$ECHO --duration "$ECHO_WARM" >/dev/null
    printf '%-24s ' "echo warm/$profile"
    ip netns exec emuA python3 "$LINKLAB/latency_client.py" --proxy 127.0.0.1:18899 \
      --target $IP_B:$ECHO --duration "$FAIR_SECONDS"
    stop_pid "${pids[-1]}"; stop_pid "${pids[-2]}"; stop_pid "${pids[-3]}"
    unset 'pids[-1]' 'pids[-2]' 'pids[-3]'
  done
  down
fi

if ! skipped fairness; then
  up --delay "$DELAY" --jitter "$JITTER" --loss "$FAIR_LOSS" --rate "$RATE"
  echo "link: $DELAY ms each way, jitter $JITTER ms, loss $FAIR_LOSS%, $RATE Mbit/s"
  for profile in $PROFILES; do
    gateways "$profile"
    printf '%-24s ' "echo alone/$profile"
    ip netns exec emuA python3 "$LINKLAB/latency_client.py" --proxy 127.0.0.1:18899 \
      --target $IP_B:$ECHO --duration "$FAIR_SECONDS"
    ip netns exec emuA python3 "$LINKLAB/latency_client.py" --proxy 127.0.0.1:18899 \
      --target $IP_B:$SINK --bulk $((RATE * 125000 * 9 / 10 * (FAIR_SECONDS + 2))) --timeout 120 \
      >"$STATE/bulk-$profile.json" 2>&1 &
    bulk=$!
    sleep 2
    printf '%-24s ' "echo beside bulk/$profile"
    ip netns exec emuA python3 "$LINKLAB/latency_client.py" --proxy 127.0.0.1:18899 \
      --target $IP_B:$ECHO --duration "$FAIR_SECONDS"
    wait $bulk 2>/dev/null || true
    printf '%-24s ' "bulk beside echo/$profile"
    python3 -c 'import json,sys
r = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
print(json.dumps({"MBps": r.get("MBps"), "of_link": round(r["MBps"] / (int(sys.argv[2]) / 8), 3) if r.get("MBps") else None, "error": r.get("error")}))' \
      "$STATE/bulk-$profile.json" "$RATE"
    stop_pid "${pids[-1]}"; stop_pid "${pids[-2]}"; stop_pid "${pids[-3]}"
    unset 'pids[-1]' 'pids[-2]' 'pids[-3]'
  done
  down
fi

# wire_bytes: the link's IP bytes so far, both directions.
wire_bytes() {
  # Reads every line: netsetup.sh writes more after the stats, and a closed pipe would end it.
  "$LINKLAB/netsetup.sh" stats | python3 -c 'import json,sys
stats = [json.loads(l) for l in sys.stdin if "\"event\":\"stats\"" in l.replace(" ", "")]
print(stats[-1]["a_to_b"]["rx_bytes"] + stats[-1]["b_to_a"]["rx_bytes"])'
}
# upload LABEL: AFTER_BULK bytes through the gateway on 18899, with its wire bytes per payload byte.
upload() {
  local before after
  before=$(wire_bytes)
  ip netns exec emuA python3 "$LINKLAB/latency_client.py" --proxy 127.0.0.1:18899 \
    --target $IP_B:$SINK --bulk "$AFTER_BULK" --timeout 120 >"$STATE/upload.json" 2>&1 || true
  after=$(wire_bytes)
  printf '%-30s ' "$1"
  python3 -c 'import json,sys
r = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
print(json.dumps({"MBps": r.get("MBps"), "wire_per_byte": round((int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4]), 3), "error": r.get("error")}))' \
    "$STATE/upload.json" "$before" "$after" "$AFTER_BULK"
}

if ! skipped after-echo; then
  for seed in $AFTER_SEEDS; do
    up --delay "$DELAY" --jitter "$JITTER" --loss "$FAIR_LOSS" --rate "$AFTER_RATE" --seed "$seed"
    echo "link: $DELAY ms each way, jitter $JITTER ms, loss $FAIR_LOSS%, $AFTER_RATE Mbit/s, seed $seed"
    for profile in $PROFILES; do
      gateways "$profile"
      upload "bulk fresh/$profile"
      stop_pid "${pids[-1]}"; stop_pid "${pids[-2]}"; stop_pid "${pids[-3]}"
      unset 'pids[-1]' 'pids[-2]' 'pids[-3]'
      gateways "$profile"
      printf '%-30s ' "echo before the upload/$profile"
      ip netns exec emuA python3 "$LINKLAB/latency_client.py" --proxy 127.0.0.1:18899 \
        --target $IP_B:$ECHO --duration "$ECHO_WARM" | python3 -c 'import json,sys
r = json.loads(sys.stdin.read().strip().splitlines()[-1])
print(json.dumps({k: r.get(k) for k in ("received", "lost", "p99_ms", "error")}))' || true
      upload "bulk after echo/$profile"
      stop_pid "${pids[-1]}"; stop_pid "${pids[-2]}"; stop_pid "${pids[-3]}"
      unset 'pids[-1]' 'pids[-2]' 'pids[-3]'
    done
    down
  done
fi
