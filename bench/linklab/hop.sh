#!/usr/bin/env bash
# Port hopping across the emulated link of ../shared/linklab: an exit bridge in B listening on a
# port range, two gateways in A going through it, and a large download from B (hop_download.py)
# through each:
#   plain     --via B:RANGE, no --hop: the association stays on one port of the range
#   hopping   --via B:RANGE --hop HOP: it moves to another port and a new local socket every HOP
#             (give or take a fifth)
#   dark      the plain gateway again, and mid-download (--drop-after S) an nftables rule in B's
#             namespace drops the port in use, both ways: the association must leave it
# Each download prints one JSON line (hop_download.py: bytes, intact, seconds, MBps, the longest
# gap between two reads); then the hops the hopping gateway counted (its SIGUSR1 report), the
# ratio of its rate to the plain one's, and for the dark run the port dropped, the association's
# round trip and retransmission timeout just before the drop (the plain gateway's report), and
# the longest gap that began within 5 s of the drop against their sum (hop_download.py lists every
# gap over 50 ms; the link's own losses make gaps of their own, before and after).
# The link: --delay MS each way (25), --jitter MS (0), --loss PCT each way (0.5), --rate MBIT (15:
# slow enough that a 200 MB download lasts long enough for 20 hops of 5 s).
#
#   bench/linklab/hop.sh [--size BYTES] [--hop DURATION] [--range FIRST-LAST] [--delay MS]
#                        [--jitter MS] [--loss PCT] [--rate MBIT] [--drop-after S]
#                        [--skip plain,hopping,dark]
# VANTREL_GW_ARGS: more flags for both gateways (e.g. "--log-level debug": a line per hop).
# Needs root; builds vantrel and vantrel-bridge (Release) unless VANTREL_BIN_DIR is given; installs
# nftables when nft is missing. Run one linklab script at a time (flock /tmp/linklab.lock).
set -euo pipefail
. "$(dirname "$0")/common.sh"

SIZE=200000000 HOP=5s RANGE=4000-4099 DELAY=25 JITTER=0 LOSS=0.5 RATE=15 DROP_AFTER=20 SKIP=""
while [ $# -gt 0 ]; do
  case $1 in
    --size) SIZE=$2; shift 2 ;;
    --hop) HOP=$2; shift 2 ;;
    --range) RANGE=$2; shift 2 ;;
    --delay) DELAY=$2; shift 2 ;;
    --jitter) JITTER=$2; shift 2 ;;
    --loss) LOSS=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --drop-after) DROP_AFTER=$2; shift 2 ;;
    --skip) SKIP=$2; shift 2 ;;
    *) usage ;;
  esac
done
linklab_require netsetup.sh
require_root
install_missing gcc:gcc ip:iproute2 ss:iproute2 python3:python3 nft:nftables
vantrel_bins

IP_B=10.77.0.2 SERVE=7200 FIRST=${RANGE%-*} LAST=${RANGE#*-}
HERE=$(cd "$(dirname "$0")" && pwd)
STATE=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-hop.XXXXXX")
echo "logs in $STATE"
cleanup() {
  stop_all
  ip netns exec emuB nft delete table inet hoplab 2>/dev/null || true
  "$LINKLAB/netsetup.sh" down >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
head -c 32 /dev/urandom | base64 >"$STATE/key"
chmod 600 "$STATE/key"
skipped() { [[ ",$SKIP," == *",$1,"* ]]; }

"$LINKLAB/netsetup.sh" up --delay "$DELAY" --jitter "$JITTER" --loss "$LOSS" --rate "$RATE" \
  --max-seconds 3600 >/dev/null
echo "link: $DELAY ms each way, jitter $JITTER ms, loss $LOSS%, $RATE Mbit/s; exit on $RANGE," \
  "download $SIZE bytes"
start_bg emuB "$STATE/serve.log" python3 "$HERE/hop_download.py" serve $SERVE --size "$SIZE"
wait_port emuB $SERVE t
start_bg emuB "$STATE/bridge.log" "$VANTREL_BIN_DIR/bridge/vantrel-bridge" \
  --listen "$IP_B:$RANGE" --exit --key-file "$STATE/key" --allow "$IP_B/32"
wait_port emuB "$FIRST" u
wait_port emuB "$LAST" u
start_bg emuA "$STATE/gw-plain.log" env HOME="$STATE/home1" "$VANTREL_BIN_DIR/gateway/vantrel" \
  --via "$IP_B:$RANGE" --key-file "$STATE/key" ${VANTREL_GW_ARGS:-}
PLAIN_PID=${pids[-1]}
wait_port emuA 18899 t
start_bg emuA "$STATE/gw-hop.log" env HOME="$STATE/home2" "$VANTREL_BIN_DIR/gateway/vantrel" \
  --via "$IP_B:$RANGE" --key-file "$STATE/key" --hop "$HOP" ${VANTREL_GW_ARGS:-}
HOP_PID=${pids[-1]}
wait_port emuA 18900 t

fetch() { # fetch LABEL PROXY-PORT
  printf '%-10s ' "$1"
  ip netns exec emuA python3 "$HERE/hop_download.py" fetch $IP_B $SERVE --proxy "$2" \
    --size "$SIZE" | tee "$STATE/$1.json"
}
# hops PID LOG: the port hops the gateway's SIGUSR1 report counts now.
hops() {
  local before
  before=$(grep -c 'Port hops:' "$2" || true)
  kill -USR1 "$1"
  for _ in $(seq 50); do
    [ "$(grep -c 'Port hops:' "$2" || true)" -gt "$before" ] && break
    sleep 0.1
  done
  grep -o 'Port hops: [0-9]*' "$2" | tail -1 | awk '{print $3}'
}
mbps() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["MBps"])' "$1"; }

if ! skipped plain; then fetch plain 18899; fi
if ! skipped hopping; then
  before=$(hops "$HOP_PID" "$STATE/gw-hop.log")
  fetch hopping 18900
  after=$(hops "$HOP_PID" "$STATE/gw-hop.log")
  echo "hops during the hopping download: $((after - before))"
  if ! skipped plain; then
    python3 -c 'import sys; p, h = float(sys.argv[1]), float(sys.argv[2]); print("hopping/plain rate: %.3f" % (h / p if p else 0))' \
      "$(mbps "$STATE/plain.json")" "$(mbps "$STATE/hopping.json")"
  fi
fi

if ! skipped dark; then
  # A counter per port of the range, in B: the port in use is the one that counts.
  {
    echo "add table inet hoplab"
    echo "add chain inet hoplab in { type filter hook input priority 0; }"
    echo "add chain inet hoplab out { type filter hook output priority 0; }"
    for p in $(seq "$FIRST" "$LAST"); do echo "add rule inet hoplab in udp dport $p counter"; done
  } | ip netns exec emuB nft -f -
  fetch dark 18899 &
  dark=$!
  sleep "$DROP_AFTER"
  port=$(ip netns exec emuB nft list chain inet hoplab in |
    awk '/udp dport [0-9]+ counter packets/ { if ($6 > best) { best = $6; port = $3 } } END { print port }')
  # The association's round trip and timeout as the plain gateway sees them, just before.
  kill -USR1 "$PLAIN_PID"
  sleep 0.5
  read -r rtt rto < <(awk '$1 == "peer" { getline; print $4, $5 }' "$STATE/gw-plain.log" | tail -1)
  hops_before=$(hops "$PLAIN_PID" "$STATE/gw-plain.log")
  dropped_at=$(date +%s.%N)
  ip netns exec emuB nft add rule inet hoplab in udp dport "$port" drop
  ip netns exec emuB nft add rule inet hoplab out udp sport "$port" drop
  echo "dark: dropped port $port both ways at $DROP_AFTER s; before it: rtt $rtt ms, rto $rto ms"
  wait "$dark"
  hops_after=$(hops "$PLAIN_PID" "$STATE/gw-plain.log")
  python3 - "$STATE/dark.json" "$rtt" "$rto" "$((hops_after - hops_before))" "$dropped_at" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
rtt, rto, hops, at = float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], float(sys.argv[5])
# A gap that the drop caused began before the drop's rule was in place or within a few seconds.
near = [ms for began, ms in d["gaps"] if began + ms / 1000 >= at and began <= at + 5]
print("dark: intact %s, hops after the drop %s, longest gap around the drop %.1f ms against "
      "rto + rtt = %.0f ms (longest gap of the whole download %.1f ms)"
      % (d["intact"], hops, max(near, default=0), rto + rtt, d["longest_gap_ms"]))
PY
fi
