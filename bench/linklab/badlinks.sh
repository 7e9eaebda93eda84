#!/usr/bin/env bash
# The bad-link matrix: slow, long, jittery and lossy paths across the emulated link of
# ../shared/linklab, each shape once per seed, every row from one invocation of compare_tcp.sh:
# TCP (BBR here), microsocks, vantrel in default mode and in tunnel mode, all with their default
# flags. Per shape and seed it prints bulk (BULK bytes one way) and the 100-byte echo's p99, each
# as a multiple of TCP's from the same run, then the worst of the seeds per shape.
#
#   bench/linklab/badlinks.sh [--shapes "RATE/DELAY/JITTER/LOSS ..."] [--seeds "1 2 3"]
#                             [--bulk BYTES] [--duration S] [--out DIR]
# A shape is Mbit/s, ms each way, ms of in-order jitter each way (+-), % loss each way. The
# default shapes are the path issue's four and two more: a jitter-only path and a slow, very
# long mobile-like one:
#   10/100/0/10 10/100/50/1 20/80/40/8 50/60/20/3 20/100/60/0 5/150/30/5
# Needs root; installs what it lacks and builds vantrel and vantrel-bridge (Release) unless
# VANTREL_BIN_DIR is given. Everything it starts, compare_tcp.sh stops.
set -euo pipefail

. "$(dirname "$0")/common.sh"
SHAPES="10/100/0/10 10/100/50/1 20/80/40/8 50/60/20/3 20/100/60/0 5/150/30/5"
SEEDS="1 2 3" BULK=10000000 DURATION=20 OUT=""
while [ $# -gt 0 ]; do
  case $1 in
    --shapes) SHAPES=$2; shift 2 ;;
    --seeds) SEEDS=$2; shift 2 ;;
    --bulk) BULK=$2; shift 2 ;;
    --duration) DURATION=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    *) usage ;;
  esac
done
for shape in $SHAPES; do
  [[ $shape =~ ^[0-9]+/[0-9]+/[0-9]+/[0-9.]+$ ]] || {
    echo "$ME: \"$shape\" is not RATE/DELAY/JITTER/LOSS" >&2
    exit 2
  }
done
linklab_require compare_tcp.sh
require_root
install_missing gcc:gcc ip:iproute2 ss:iproute2 python3:python3 microsocks:microsocks
vantrel_bins
export VANTREL_TUNNEL=1

OUT=${OUT:-$(mktemp -d "${TMPDIR:-/tmp}/vantrel-badlinks.XXXXXX")}
mkdir -p "$OUT"
RESULTS=$OUT/results.jsonl
: >"$RESULTS"
echo "$ME: raw results in $RESULTS" >&2

for shape in $SHAPES; do
  IFS=/ read -r rate delay jitter loss <<<"$shape"
  for seed in $SEEDS; do
    echo "$ME: $shape seed $seed" >&2
    "$LINKLAB/compare_tcp.sh" --rate "$rate" --delay "$delay" --jitter "$jitter" --loss "$loss" \
      --bulk "$BULK" --duration "$DURATION" --seed "$seed" |
      while IFS= read -r line; do
        case $line in
          \{*) printf '{"shape":"%s","seed":%s,"line":%s}\n' "$shape" "$seed" "$line" >>"$RESULTS" ;;
        esac
      done
  done
done

python3 - "$RESULTS" <<'EOF'
import json, sys
from collections import defaultdict

runs = defaultdict(dict)  # (shape, seed) -> label -> row
for raw in open(sys.argv[1]):
    rec = json.loads(raw)
    label = rec["line"].get("label")
    if label:
        runs[(rec["shape"], rec["seed"])][label] = rec["line"]

def ratio(a, b):
    return a / b if a and b else None

def fmt(v, form=".2f"):
    return "-" if v is None else format(v, form)

PATHS = ("tcp-microsocks", "kcp-gateway", "kcp-tunnel")
print()
print("bulk: MB/s for TCP, the others as a multiple of TCP's; echo: p99 ms for TCP, the others "
      "as a multiple of TCP's (lower is better)")
print(f"{'shape':<13} {'seed':>4} {'TCP MB/s':>8} {'socks':>6} {'default':>7} {'tunnel':>7}   "
      f"{'TCP p99':>7} {'socks':>6} {'default':>7} {'tunnel':>7}")
worst = defaultdict(lambda: {"bulk": None, "echo": None})
for (shape, seed), rows in sorted(runs.items(), key=lambda kv: (kv[0][0], kv[0][1])):
    tcp_bulk = rows.get("tcp-direct-bulk", {}).get("MBps")
    tcp_p99 = rows.get("tcp-direct", {}).get("p99_ms")
    bulk = [ratio(rows.get(p + "-bulk", {}).get("MBps"), tcp_bulk) for p in PATHS]
    echo = [ratio(rows.get(p, {}).get("p99_ms"), tcp_p99) for p in PATHS]
    print(f"{shape:<13} {seed:>4} {fmt(tcp_bulk, '.3f'):>8} "
          + " ".join(f"{fmt(v):>{w}}" for v, w in zip(bulk, (6, 7, 7)))
          + f"   {fmt(tcp_p99, '.0f'):>7} "
          + " ".join(f"{fmt(v):>{w}}" for v, w in zip(echo, (6, 7, 7))))
    w = worst[shape]
    if bulk[2] is not None:
        w["bulk"] = bulk[2] if w["bulk"] is None else min(w["bulk"], bulk[2])
    if echo[2] is not None:
        w["echo"] = echo[2] if w["echo"] is None else max(w["echo"], echo[2])
    for p in PATHS:
        for label in (p, p + "-bulk"):
            err = rows.get(label, {}).get("error")
            if err:
                print(f"{'':<13} {'':>4} {label}: {err}")
print()
print("tunnel mode, worst seed: bulk x TCP (lowest), echo p99 x TCP (highest)")
for shape, w in worst.items():
    print(f"{shape:<13} bulk {fmt(w['bulk'])}  echo {fmt(w['echo'])}")
EOF
