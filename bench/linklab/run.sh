#!/usr/bin/env bash
# The lossy-link table: vantrel + vantrel-bridge against TCP across the emulated link of
# ../shared/linklab (two network namespaces, delay, jitter, loss, a rate limit), once per tuning
# profile, every figure beside TCP's from the same invocation of compare_tcp.sh:
#   latency  100-byte echo every 20 ms, 25 ms each way, 5 ms jitter, 5% loss each way
#   floor    the same without loss (the mean a lossless path allows)
#   bulk     BULK bytes one way, 25 ms each way, 2% loss each way, 200 Mbit/s
#   jitter   the same with 5 ms of in-order jitter each way
#   longfat  LONG_BULK bytes one way, 40 ms each way, 1% loss each way, 400 Mbit/s
# Rows: tcp-direct (TCP, NODELAY at both ends), tcp-microsocks (a TCP SOCKS5 proxy),
# kcp-gateway (vantrel + vantrel-bridge) and, with --tunnel, kcp-tunnel (vantrel --via an exit
# bridge, keyed: tunnel mode). Wire bytes per payload byte come from the link's
# counters (IP bytes, both directions, lost ones included) after each row, against the bytes the
# client sent and got back.
#
# Needs root (namespaces, TUN devices) and installs what it lacks with apt-get (gcc, iproute2,
# python3, microsocks). Builds vantrel and vantrel-bridge (Release, -j2) into build/release when
# VANTREL_BIN_DIR is not given. Everything it starts, compare_tcp.sh stops.
#
#   bench/linklab/run.sh [--duration S] [--bulk BYTES] [--long-bulk BYTES] [--runs N]
#                        [--profiles "standard fast"] [--skip floor,bulk,...] [--tunnel] [--out DIR]
#   A profile is passed as --profile NAME to both programs; the profile "default" passes nothing
#   (the programs' own defaults). VANTREL_GW_EXTRA / VANTREL_BRIDGE_EXTRA are appended to each
#   program's arguments.
set -euo pipefail

. "$(dirname "$0")/common.sh"
DURATION=60 BULK=20000000 LONG_BULK=200000000 RUNS=1 PROFILES="standard fast" SKIP="" OUT=""
export VANTREL_TUNNEL=0
while [ $# -gt 0 ]; do
  case $1 in
    --duration) DURATION=$2; shift 2 ;;
    --bulk) BULK=$2; shift 2 ;;
    --long-bulk) LONG_BULK=$2; shift 2 ;;
    --tunnel) VANTREL_TUNNEL=1; shift ;;
    --runs) RUNS=$2; shift 2 ;;
    --profiles) PROFILES=$2; shift 2 ;;
    --skip) SKIP=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    *) usage ;;
  esac
done
linklab_require compare_tcp.sh
require_root
# The link emulator is built with gcc; the rest needs ip/ss, python3 and microsocks.
install_missing gcc:gcc ip:iproute2 ss:iproute2 python3:python3 microsocks:microsocks
vantrel_bins

OUT=${OUT:-$(mktemp -d "${TMPDIR:-/tmp}/vantrel-linklab.XXXXXX")}
mkdir -p "$OUT"
RESULTS=$OUT/results.jsonl
: >"$RESULTS"
echo "run.sh: raw results in $RESULTS" >&2

# measure RUN PROFILE KIND ARGS...: one compare_tcp.sh invocation; every line it prints is kept
# with the run, profile and kind it belongs to.
measure() {
  local run=$1 profile=$2 kind=$3
  shift 3
  local gw="" br=""
  if [ "$profile" != default ]; then
    gw="--profile $profile" br="--profile $profile"
  fi
  gw="$gw ${VANTREL_GW_EXTRA:-}" br="$br ${VANTREL_BRIDGE_EXTRA:-}"
  echo "run.sh: run $run, profile $profile, $kind: compare_tcp.sh $*" >&2
  VANTREL_GW_ARGS=$gw VANTREL_BRIDGE_ARGS=$br "$LINKLAB/compare_tcp.sh" "$@" |
    while IFS= read -r line; do
      case $line in
        \{*) printf '{"run":%s,"profile":"%s","kind":"%s","line":%s}\n' \
               "$run" "$profile" "$kind" "$line" >>"$RESULTS" ;;
      esac
      printf '%s\n' "$line" >&2
    done
}

skipped() { [[ ",$SKIP," == *",$1,"* ]]; }

for ((run = 1; run <= RUNS; run++)); do
  for profile in $PROFILES; do
    skipped latency ||
      measure "$run" "$profile" latency --delay 25 --jitter 5 --loss 5 --duration "$DURATION"
    skipped floor ||
      measure "$run" "$profile" floor --delay 25 --jitter 5 --loss 0 --duration "$DURATION"
    # One second of echo rides along (compare_tcp.sh always runs the latency rows first); its
    # bytes count in the group's payload and on the wire alike.
    skipped bulk ||
      measure "$run" "$profile" bulk --delay 25 --loss 2 --rate 200 --bulk "$BULK" --duration 1
    skipped jitter ||
      measure "$run" "$profile" jitter --delay 25 --jitter 5 --loss 2 --rate 200 --bulk "$BULK" \
        --duration 1
    skipped longfat ||
      measure "$run" "$profile" longfat --delay 40 --loss 1 --rate 400 --bulk "$LONG_BULK" \
        --duration 1
  done
done

python3 - "$RESULTS" <<'EOF'
import json, sys
from collections import defaultdict

# Every kept line, grouped by invocation (run, profile, kind), in order.
groups = defaultdict(list)
for raw in open(sys.argv[1]):
    rec = json.loads(raw)
    groups[(rec["run"], rec["profile"], rec["kind"])].append(rec["line"])

def wire_and_payload(lines):
    """Per row group: IP bytes both ways (from the link_after lines) and payload bytes."""
    out, prev, payload = {}, 0, defaultdict(int)
    for l in lines:
        label = l.get("label")
        if label:
            group = label[:-5] if label.endswith("-bulk") else label
            size = l.get("size", 0) or 0
            payload[group] += (l.get("sent", 0) + l.get("received", 0)) * size
            payload[group] += l.get("acked_bytes", 0) or 0
        if l.get("event") == "link_after":
            total = l["a_to_b"]["rx_bytes"] + l["b_to_a"]["rx_bytes"]
            out[l["row"]] = (total - prev, payload[l["row"]])
            prev = total
    return out

def rows(lines):
    return {l["label"]: l for l in lines if l.get("label")}

def fmt(v, form=".1f"):
    return "-" if v is None else format(v, form)

def ratio(a, b):
    return None if a is None or not b else a / b

keys = sorted({(r, p) for r, p, _ in groups})
PATHS = ("tcp-direct", "tcp-microsocks", "kcp-gateway", "kcp-tunnel")
print()
print("latency: 100 B echo every 20 ms, 25 ms each way, 5 ms jitter, 5% loss each way")
print(f"{'run':>3} {'profile':<9} {'path':<15} {'mean':>7} {'p99':>7} {'p99.9':>7} "
      f"{'floor':>7} {'mean-fl':>8} {'p99/TCP':>8} {'p999/TCP':>9} {'wire/B':>7} {'lost':>5}")
for run, profile in keys:
    lat = groups.get((run, profile, "latency"))
    if not lat:
        continue
    r, wire = rows(lat), wire_and_payload(lat)
    fl = rows(groups.get((run, profile, "floor"), []))
    tcp = r.get("tcp-direct", {})
    for path in PATHS:
        x = r.get(path)
        if not x:
            continue
        if "error" in x or "skipped" in x:
            print(f"{run:>3} {profile:<9} {path:<15} {x.get('error') or x.get('skipped')}")
            continue
        floor = fl.get(path, {}).get("mean_ms")
        w, pay = wire.get(path, (None, 0))
        print(f"{run:>3} {profile:<9} {path:<15} {fmt(x['mean_ms']):>7} {fmt(x['p99_ms']):>7} "
              f"{fmt(x['p999_ms']):>7} {fmt(floor):>7} "
              f"{fmt(None if floor is None else x['mean_ms'] - floor, '+.1f'):>8} "
              f"{fmt(ratio(x['p99_ms'], tcp.get('p99_ms')), '.2f'):>8} "
              f"{fmt(ratio(x['p999_ms'], tcp.get('p999_ms')), '.2f'):>9} "
              f"{fmt(ratio(w, pay), '.2f'):>7} {x.get('lost', '-'):>5}")

# kind: what the link was, its rate in MB/s
SHAPES = (("bulk", "25 ms each way, 2% loss each way, 200 Mbit/s", 25),
          ("jitter", "25 ms +-5 ms each way (in order), 2% loss each way, 200 Mbit/s", 25),
          ("longfat", "40 ms each way, 1% loss each way, 400 Mbit/s", 50))
for kind, link, rate in SHAPES:
    if not any(k == kind for _, _, k in groups):
        continue
    print()
    print(f"{kind}: one way, {link} ({rate} MB/s)")
    print(f"{'run':>3} {'profile':<9} {'path':<15} {'MB/s':>7} {'/TCP':>6} {'/link':>6} {'wire/B':>7}")
    for run, profile in keys:
        bulk = groups.get((run, profile, kind))
        if not bulk:
            continue
        r, wire = rows(bulk), wire_and_payload(bulk)
        tcp = r.get("tcp-direct-bulk", {}).get("MBps")
        for path in PATHS:
            x = r.get(path + "-bulk")
            if not x:
                continue
            if "error" in x or x.get("MBps") is None:
                print(f"{run:>3} {profile:<9} {path:<15} {x.get('error', 'no result')}")
                continue
            w, pay = wire.get(path, (None, 0))
            print(f"{run:>3} {profile:<9} {path:<15} {x['MBps']:>7.2f} "
                  f"{fmt(ratio(x['MBps'], tcp), '.2f'):>6} {x['MBps'] / rate:>6.2f} "
                  f"{fmt(ratio(w, pay), '.3f'):>7}")
EOF
