#!/usr/bin/env bash
# UDP through tunnel mode (SOCKS5 UDP ASSOCIATE, `vantrel --via`, `vantrel-bridge --exit`) across
# the emulated link of ../shared/linklab, in one run (udp_probe.py does the measuring):
#   echo   a 100-byte UDP echo at 50 Hz for ECHO_SECONDS (60), across --delay (25) +- --jitter (5)
#          ms and --echo-loss (5) % each way: over the bare link, then through the tunnel (after
#          5 s not counted); the share back within 2 s, p50, p99 and the largest round trip, and
#          the path's worst round trip (2 x (delay + jitter))
#   bulk   --mbit (20) of 1,200-byte datagrams one way for BULK_SECONDS (30) across --delay, 2%
#          loss each way, 200 Mbit/s, through the tunnel: delivered (once) and delivered twice
#   sizes  datagrams of 1, 1,400, 8,000 and 65,497 bytes echoed through the tunnel on that link:
#          each intact, absent or changed (changed must be 0)
#   dns    A queries with dnspython through PySocks to a DNS server in the far namespace, through
#          the tunnel (on the bulk link)
# After each tunnel part, both programs' UDP counters (their SIGUSR1 report) are printed.
#
#   bench/linklab/udp.sh [--delay MS] [--jitter MS] [--echo-loss PCT] [--echo-seconds S]
#                        [--bulk-seconds S] [--mbit M] [--profile NAME] [--extra "ARGS"]
#                        [--skip echo,bulk,...]
#   --extra: more arguments for both programs (e.g. "--datashard 10 --parityshard 3").
# Needs root; builds vantrel and vantrel-bridge (Release) unless VANTREL_BIN_DIR is given;
# installs python3-socks and python3-dnspython when missing. Run under `flock /tmp/linklab.lock`.
set -euo pipefail
. "$(dirname "$0")/common.sh"

DELAY=25 JITTER=5 ECHO_LOSS=5 ECHO_SECONDS=60 BULK_SECONDS=30 MBIT=20 PROFILE="" EXTRA="" SKIP=""
while [ $# -gt 0 ]; do
  case $1 in
    --delay) DELAY=$2; shift 2 ;;
    --jitter) JITTER=$2; shift 2 ;;
    --echo-loss) ECHO_LOSS=$2; shift 2 ;;
    --echo-seconds) ECHO_SECONDS=$2; shift 2 ;;
    --bulk-seconds) BULK_SECONDS=$2; shift 2 ;;
    --mbit) MBIT=$2; shift 2 ;;
    --profile) PROFILE=$2; shift 2 ;;
    --extra) EXTRA=$2; shift 2 ;;
    --skip) SKIP=$2; shift 2 ;;
    *) usage ;;
  esac
done
linklab_require netsetup.sh
require_root
install_missing gcc:gcc ip:iproute2 ss:iproute2 python3:python3
# Debian's python3 for PySocks and dnspython, whatever python3 is first on PATH.
PY=/usr/bin/python3
for need in socks:python3-socks dns.message:python3-dnspython; do
  $PY -c "import ${need%%:*}" 2>/dev/null && continue
  echo "$ME: installing ${need#*:}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need#*:}"
done
vantrel_bins

IP_B=10.77.0.2 ECHO=7200 SINK=7201 DNS=53 EXIT_PORT=7400
HERE=$(cd "$(dirname "$0")" && pwd)
STATE=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-udp.XXXXXX")
cleanup() {
  stop_all
  "$LINKLAB/netsetup.sh" down >/dev/null 2>&1 || true
  rm -rf "$STATE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
head -c 32 /dev/urandom | base64 >"$STATE/key"
chmod 600 "$STATE/key"
skipped() { [[ ",$SKIP," == *",$1,"* ]]; }
profile_args=()
[ -n "$PROFILE" ] && profile_args=(--profile "$PROFILE")
read -r -a extra_args <<<"$EXTRA"
profile_args+=("${extra_args[@]}")

# up LINK-ARGS...: the link, the far side's servers, an exit in B and a gateway in A.
up() {
  "$LINKLAB/netsetup.sh" up "$@" --max-seconds 3600 >/dev/null
  start_bg emuB "$STATE/servers.log" $PY "$HERE/udp_probe.py" serve --ip $IP_B --echo $ECHO \
    --sink $SINK --dns $DNS --sink-file "$STATE/sink.json"
  wait_port emuB $ECHO u
  start_bg emuB "$STATE/bridge.log" "$VANTREL_BIN_DIR/bridge/vantrel-bridge" \
    --listen $IP_B:$EXIT_PORT --exit --key-file "$STATE/key" --allow $IP_B/32 "${profile_args[@]}"
  BRIDGE_PID=${pids[-1]}
  wait_port emuB $EXIT_PORT u
  start_bg emuA "$STATE/gw.log" env HOME="$STATE/home" "$VANTREL_BIN_DIR/gateway/vantrel" \
    --via $IP_B:$EXIT_PORT --key-file "$STATE/key" "${profile_args[@]}"
  GW_PID=${pids[-1]}
  wait_port emuA 18899 t
}
down() {
  stop_all
  "$LINKLAB/netsetup.sh" down >/dev/null 2>&1 || true
}
# counters LABEL: both programs' UDP counters and session table, from a SIGUSR1 report each.
counters() {
  local who pid log
  for who in gateway bridge; do
    if [ $who = gateway ]; then pid=$GW_PID log=$STATE/gw.log; else pid=$BRIDGE_PID log=$STATE/bridge.log; fi
    local before
    before=$(wc -l <"$log")
    kill -USR1 "$pid"
    for _ in $(seq 50); do  # the report's UDP line comes last
      tail -n +"$((before + 1))" "$log" | grep -q 'UDP:' && break
      sleep 0.1
    done
    echo "  $1 $who:"
    tail -n +"$((before + 1))" "$log" | grep -E 'UDP:|Counters:|pace_mbit|10\.77\.0\.' | sed 's/^/    /' || true
  done
}
probe() { # probe LABEL ARGS...
  local label=$1
  shift
  printf '%-28s ' "$label"
  ip netns exec emuA $PY "$HERE/udp_probe.py" "$@"
}

if ! skipped echo; then
  up --delay "$DELAY" --jitter "$JITTER" --loss "$ECHO_LOSS"
  echo "link: $DELAY ms each way, jitter $JITTER ms, loss $ECHO_LOSS% each way;" \
    "path's worst round trip $((2 * (DELAY + JITTER))) ms"
  probe "echo bare link" echo $IP_B $ECHO --seconds "$ECHO_SECONDS"
  ip netns exec emuA $PY "$HERE/udp_probe.py" echo $IP_B $ECHO --proxy 18899 --seconds 5 >/dev/null
  probe "echo tunnel" echo $IP_B $ECHO --proxy 18899 --seconds "$ECHO_SECONDS"
  counters echo
  down
fi

if ! skipped bulk || ! skipped sizes || ! skipped dns; then
  up --delay "$DELAY" --loss 2 --rate 200
  echo "link: $DELAY ms each way, loss 2% each way, 200 Mbit/s"
  if ! skipped bulk; then
    probe "bulk ${MBIT} Mbit/s tunnel" bulk $IP_B $SINK --proxy 18899 --mbit "$MBIT" \
      --seconds "$BULK_SECONDS" --sink-file "$STATE/sink.json"
    counters bulk
  fi
  if ! skipped sizes; then
    probe "sizes tunnel" sizes $IP_B $ECHO --proxy 18899
    counters sizes
  fi
  if ! skipped dns; then
    probe "dns pysocks+dnspython" dns $IP_B $DNS --proxy 18899
  fi
  down
fi
