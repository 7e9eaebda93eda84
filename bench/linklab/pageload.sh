#!/usr/bin/env bash
# Page loads in a real browser across the emulated link of ../shared/linklab: headless Chromium in
# emuA loads a page of 36 sub-resources (4 stylesheets, 12 scripts, 20 PNG images, 2.9-36 KB each,
# 400 KB in all, written at start into a temp dir by page_server.py, which serves them in emuB
# over HTTP/1.1 with keep-alive). Rows:
#   tcp-direct       Chromium straight to the server, no proxy
#   vantrel-tunnel   Chromium -> socks5://127.0.0.1:PORT, vantrel --via an exit vantrel-bridge in
#                    emuB (keyed, --allow 10.77.0.2/32) that dials the server; one gateway and
#                    bridge pair per profile, each given --profile P
#
# How a load is timed: every load is a fresh Chromium (a new --user-data-dir, so no cache, no
# cookies and no open connection carry over; the server also answers Cache-Control: no-store)
# run with --dump-dom. A script in the page, on the load event, writes into the DOM the navigation
# timing entry's loadEventStart: the milliseconds from the start of the navigation to the moment
# the last sub-resource arrived, stamped by the browser's own monotonic clock, so Chromium's
# start-up (a few seconds on this machine) stays out of it, and the time is real time, not a
# virtual budget.
# The same script checks every resource's content (page_server.py): a load counts only when all
# 36 passed. A load fails when Chromium has not printed the DOM within --timeout seconds, when the
# DOM holds no time (an error page), or when a resource is missing or damaged.
# Each row loads the page once unrecorded first (the tunnel's session set-up, the server's first
# reply and Chromium's first start from disk are not what a page load costs); then the rows take
# turns, load by load, so that drift on this shared machine falls on every row alike.
# Per row: loads, failures, and the median, p90 and max (nearest rank) of the successful loads.
#
# Needs root (namespaces, TUN devices), gcc, iproute2, python3 and chromium (Debian package; the
# script says so and stops when it is missing). Builds vantrel and vantrel-bridge (Release, -j2)
# into build/release when VANTREL_BIN_DIR is not given. Stops everything it starts.
#
#   bench/linklab/pageload.sh [--runs N] [--profiles "standard fast"] [--delay MS] [--jitter MS]
#                             [--loss PCT] [--rate MBIT] [--timeout S] [--out DIR]
#   --delay, --jitter, --loss and --rate go to netsetup.sh (one-way values, each direction; "AB,BA"
#   sets them per direction); defaults: 25 ms delay, no jitter, 2% loss, no rate limit. --runs
#   (default 6) counts recorded loads per row; --timeout (default 60) bounds one load. Per-load
#   results, the programs' logs and the link's counters go to --out (default: a new temp dir).
#   VANTREL_GW_EXTRA is appended to the gateways' arguments (e.g. --fast-open).
set -euo pipefail
. "$(dirname "$0")/common.sh"

RUNS=6 PROFILES="standard fast" TIMEOUT=60 OUT=""
NET_ARGS=(--delay 25 --jitter 0 --loss 2)
set_net() { # set_net FLAG VALUE: replaces FLAG's value in NET_ARGS, or appends it
  local i
  for ((i = 0; i < ${#NET_ARGS[@]}; i += 2)); do
    if [ "${NET_ARGS[i]}" = "$1" ]; then NET_ARGS[i + 1]=$2; return; fi
  done
  NET_ARGS+=("$1" "$2")
}
while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --profiles) PROFILES=$2; shift 2 ;;
    --delay|--jitter|--loss|--rate) set_net "$1" "$2"; shift 2 ;;
    --timeout) TIMEOUT=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    *) usage ;;
  esac
done
[[ $RUNS =~ ^[1-9][0-9]*$ && $TIMEOUT =~ ^[1-9][0-9]*$ ]] || usage
linklab_require netsetup.sh
require_root
if ! command -v chromium >/dev/null; then
  echo "$ME: needs chromium: apt-get update && apt-get install -y chromium" >&2
  exit 1
fi
install_missing gcc:gcc ip:iproute2 ss:iproute2 python3:python3
vantrel_bins
GATEWAY=$VANTREL_BIN_DIR/gateway/vantrel BRIDGE=$VANTREL_BIN_DIR/bridge/vantrel-bridge
for bin in "$GATEWAY" "$BRIDGE"; do
  [ -x "$bin" ] || { echo "$ME: no $bin (VANTREL_BIN_DIR=$VANTREL_BIN_DIR)" >&2; exit 1; }
done

IP_B=10.77.0.2 HTTP_PORT=8080 EXIT_PORT=7400
URL=http://$IP_B:$HTTP_PORT/index.html
STATE=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-pageload.XXXXXX")
OUT=${OUT:-$STATE/out}
mkdir -p "$OUT"
LOADS=$OUT/loads.tsv
printf 'round\trow\tprofile\tstatus\tload_ms\tok\tof\twall_s\n' >"$LOADS"

browser=""
cleanup() {
  [ -z "$browser" ] || stop_pid "$browser"
  stop_all
  "$LINKLAB/netsetup.sh" down >>"$OUT/link.log" 2>&1 || true
  rm -rf "$STATE/browser" "$STATE/page"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Every row loads RUNS + 1 times; a load takes at most TIMEOUT plus Chromium's kill grace.
rows=$((1 + $(wc -w <<<"$PROFILES")))
LIFETIME=$(((RUNS + 1) * rows * (TIMEOUT + 10) + 300))
"$LINKLAB/netsetup.sh" up "${NET_ARGS[@]}" --max-seconds $LIFETIME | tee "$OUT/link.log" >&2

declare -A started # pid -> what it is, to say which one died before the end
start_bg emuB "$OUT/page_server.log" python3 "$REPO/bench/linklab/page_server.py" \
  --dir "$STATE/page" --port $HTTP_PORT --max-seconds $LIFETIME
started[${pids[-1]}]=page_server
wait_port emuB $HTTP_PORT t
cat "$OUT/page_server.log" >&2

"$BRIDGE" --genkey "$STATE/key" >/dev/null
declare -A socks_port
i=0
for profile in $PROFILES; do
  port=$((EXIT_PORT + i))
  i=$((i + 1))
  start_bg emuB "$OUT/bridge-$profile.log" "$BRIDGE" --listen $IP_B:$port --exit \
    --key-file "$STATE/key" --allow $IP_B/32 --profile "$profile"
  started[${pids[-1]}]=bridge-$profile
  wait_port emuB "$port" u
  # The gateway takes the first free port from 18899; which one it took is read off its socket,
  # which does not depend on where it records the port.
  home=$STATE/home-$profile
  mkdir -p "$home"
  start_bg emuA "$OUT/gateway-$profile.log" env HOME="$home" "$GATEWAY" \
    --via $IP_B:$port --key-file "$STATE/key" --profile "$profile" ${VANTREL_GW_EXTRA:-}
  gateway=${pids[-1]} socks_port[$profile]=""
  started[$gateway]=gateway-$profile
  for _ in $(seq 100); do
    socks_port[$profile]=$(ip netns exec emuA ss -Hltnp |
      awk -v p="pid=$gateway," 'index($0, p) { n = split($4, a, ":"); print a[n]; exit }')
    [ -z "${socks_port[$profile]}" ] || break
    sleep 0.1
  done
  if [ -z "${socks_port[$profile]}" ]; then
    echo "$ME: the $profile gateway listens nowhere ($OUT/gateway-$profile.log)" >&2
    exit 1
  fi
done

# Chromium's own update and clock checks, which its --disable-* flags below do not stop, go
# direct (and fail at once in emuA, which has no route out) rather than through the tunnel, as in
# the tcp-direct row: otherwise they would open sessions beside the page's in the tunnel rows only.
BACKGROUND_HOSTS='*.google.com;*.googleapis.com;*.gstatic.com'

# load ROUND ROW PROFILE [CHROMIUM-ARGS...]: one page load in a fresh Chromium; appends its line
# to LOADS. timeout(1) runs Chromium in a process group of its own and signals the whole group,
# so a stuck load leaves no renderer behind.
load() {
  local round=$1 row=$2 profile=$3 dir=$STATE/browser t0 t1 rc=0 result status
  shift 3
  rm -rf "$dir"
  mkdir -p "$dir"
  t0=$(date +%s.%N)
  timeout -k 5 "$TIMEOUT" ip netns exec emuA chromium --headless --no-sandbox --disable-gpu \
    --user-data-dir="$dir/profile" --no-first-run --no-default-browser-check \
    --disable-background-networking --disable-component-update --disable-sync \
    --disable-extensions --disable-default-apps --mute-audio \
    --proxy-bypass-list="$BACKGROUND_HOSTS" "$@" --dump-dom "$URL" \
    </dev/null >"$dir/dom" 2>"$dir/stderr" &
  browser=$!
  wait "$browser" || rc=$?
  browser=""
  t1=$(date +%s.%N)
  result=$(grep -o 'load_ms=[0-9.]* ok=[0-9]* of=[0-9]*' "$dir/dom" || true)
  local ms="" ok="" of=""
  if [ -n "$result" ]; then
    read -r ms ok of <<<"$(sed 's/[a-z_]*=//g' <<<"$result")"
  fi
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    status=timeout
  elif [ -z "$result" ]; then
    status=no-result
    cp "$dir/stderr" "$OUT/failed-$round-$row-$profile.stderr"
  elif [ "$ok" != "$of" ]; then
    status=damaged
  else
    status=ok
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%.2f\n' "$round" "$row" "$profile" "$status" "${ms:--}" \
    "${ok:--}" "${of:--}" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" >>"$LOADS"
  printf '%s: round %s %s %s: %s %s ms (%s of %s resources)\n' "$ME" "$round" "$row" "$profile" \
    "$status" "${ms:--}" "${ok:--}" "${of:--}" >&2
}

round_of_loads() { # ROUND: one load per row
  load "$1" tcp-direct - --no-proxy-server
  for profile in $PROFILES; do
    load "$1" vantrel-tunnel "$profile" --proxy-server="socks5://127.0.0.1:${socks_port[$profile]}"
  done
}

round_of_loads 0 # the unrecorded warm-up
for ((round = 1; round <= RUNS; round++)); do round_of_loads "$round"; done
"$LINKLAB/netsetup.sh" stats >>"$OUT/link.log" 2>&1 || true
for p in "${pids[@]}"; do
  grep -qs '^State:[[:space:]]*[^Z]' /proc/"$p"/status ||
    echo "$ME: ${started[$p]} exited before the end (see $OUT/${started[$p]}.log)"
done

echo "$ME: per-load results in $LOADS, logs in $OUT" >&2
echo "link: ${NET_ARGS[*]}; page: $URL"
python3 - "$LOADS" "$OUT/link.log" <<'EOF'
import csv, json, math, sys

# How well the emulator kept its timing: on a busy machine it forwards packets late, which adds
# to every row's delay (README of ../shared/linklab).
stats = [json.loads(l) for l in open(sys.argv[2]) if '"event":"stats"' in l]
if stats:
    d = stats[-1]
    print("link counters (a->b, b->a): " + ", ".join(
        f"{k} {d['a_to_b'][k]}/{d['b_to_a'][k]}" for k in ("rx", "lost", "overflow"))
        + "; forwarded late: mean {:.1f}/{:.1f} ms, max {:.0f}/{:.0f} ms".format(
            *(d[way][k] / 1000 for k in ("late_avg_us", "late_max_us")
              for way in ("a_to_b", "b_to_a"))))

rows = {}
for r in csv.DictReader(open(sys.argv[1]), delimiter="\t"):
    if r["round"] == "0":
        continue
    rows.setdefault((r["row"], r["profile"]), []).append(r)

def nearest_rank(sorted_values, q):
    return sorted_values[max(0, math.ceil(q * len(sorted_values)) - 1)]

print(f"{'row':<16} {'profile':<9} {'loads':>5} {'failed':>6} {'median_ms':>9} {'p90_ms':>8} "
      f"{'max_ms':>8}  failures")
for (row, profile), loads in rows.items():
    times = sorted(float(r["load_ms"]) for r in loads if r["status"] == "ok")
    failed = [r["status"] for r in loads if r["status"] != "ok"]
    cols = [f"{nearest_rank(times, q):.0f}" for q in (0.5, 0.9, 1.0)] if times else ["-"] * 3
    why = ", ".join(f"{failed.count(s)} {s}" for s in sorted(set(failed)))
    print(f"{row:<16} {profile:<9} {len(loads):>5} {len(failed):>6} {cols[0]:>9} {cols[1]:>8} "
          f"{cols[2]:>8}  {why}")
EOF
