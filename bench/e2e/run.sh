#!/usr/bin/env bash
# End-to-end throughput on loopback: one download of a 1 GiB file from Python's http.server
#   - over plain TCP (the baseline),
#   - through Debian's microsocks (a plain TCP SOCKS5 proxy),
#   - through vantrel + vantrel-bridge (SOCKS5, then KCP over UDP, then TCP),
# each RUNS times, interleaved, and prints the median MB/s of each with ratios as a table, and
# the CPU seconds per GiB that each proxy spent relaying it (utime + stime from /proc/PID/stat;
# vantrel and vantrel-bridge together); then the latency of FETCHES small requests (a new
# connection each) as percentiles.
# Runs as any user; needs cmake, g++, python3, curl and microsocks. Stops all it starts.
#
#   bench/e2e/run.sh            SIZE_MB=1024 RUNS=3 BUILD=build/release by default
#   SIZE_MB=256 RUNS=1 bench/e2e/run.sh     a quick run
#   KEY=1 bench/e2e/run.sh      both sides sealed under a fresh key
#   VANTREL_ARGS="--profile fast" bench/e2e/run.sh   extra flags for both programs
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/procs.sh

SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
FETCHES=${FETCHES:-50}
BUILD=${BUILD:-build/release}
KEY=${KEY:-0}
read -r -a extra <<<"${VANTREL_ARGS:-}"
command -v microsocks >/dev/null || { echo "microsocks is missing (apt-get install microsocks)" >&2; exit 1; }

echo "Building vantrel and vantrel-bridge (Release) in $BUILD ..." >&2
build_programs "$BUILD"
procs_init bench
mkdir -p "$WORK/www" "$WORK/home"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/www/file.bin"
head -c 1024 /dev/urandom >"$WORK/www/small.bin"
size=$(stat -c %s "$WORK/www/file.bin")

start http python3 -u -m http.server --bind 127.0.0.1 --directory "$WORK/www" 0
http_port=$(wait_port http 'Serving HTTP on 127\.0\.0\.1 port ([0-9]+)')
if [ "$KEY" = 1 ]; then
  "$BUILD/bridge/vantrel-bridge" --genkey "$WORK/key" >/dev/null
  extra+=(--key-file "$WORK/key")
fi
start bridge "$BUILD/bridge/vantrel-bridge" --listen 127.0.0.1:0 --target "127.0.0.1:$http_port" \
  ${extra[@]+"${extra[@]}"}
udp_port=$(wait_port bridge 'Listening on 127\.0\.0\.1:([0-9]+) \(UDP\)')
start gateway env HOME="$WORK/home" "$BUILD/gateway/vantrel" ${extra[@]+"${extra[@]}"}
gw_port=$(wait_port gateway 'Listening on 127\.0\.0\.1:([0-9]+)')
ms_port=$(free_port)
start microsocks microsocks -i 127.0.0.1 -p "$ms_port"
for ((i = 0; i < 100; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$ms_port") 2>/dev/null && break
  sleep 0.1
done

# fetch PROXY_ARGS... URL: prints MB/s of one download (to /dev/null), checking the byte count.
fetch() {
  local out n secs
  out=$(curl -sS --fail --max-time 600 -o /dev/null -w '%{size_download} %{time_total}' "$@")
  read -r n secs <<<"$out"
  if [ "$n" != "$size" ]; then
    echo "download of $* gave $n bytes, expected $size" >&2
    exit 1
  fi
  awk -v n="$n" -v t="$secs" 'BEGIN { printf "%.1f\n", n / t / 1e6 }'
}

# latency PROXY_ARGS... URL: FETCHES fetches of URL; prints "p50 p90 p99" of the whole request
# time in milliseconds (connect, SOCKS5, request and answer).
latency() {
  local i
  for ((i = 0; i < FETCHES; i++)); do
    curl -sS --fail --max-time 30 -o /dev/null -w '%{time_total}\n' "$@"
  done | sort -n | awk '{ v[NR] = $1 * 1000 }
    function at(p) { i = int(NR * p + 0.999); if (i < 1) i = 1; return v[i] }
    END { printf "%.2f %.2f %.2f\n", at(0.5), at(0.9), at(0.99) }'
}

# ticks PID...: utime + stime of the given processes together, in clock ticks (/proc/PID/stat
# fields 14 and 15, counted after the command name, which may hold spaces).
ticks() {
  local pid stat rest sum=0
  for pid in "$@"; do
    read -r stat <"/proc/$pid/stat"
    rest=${stat##*) }
    # shellcheck disable=SC2086
    set -- $rest
    sum=$((sum + ${12} + ${13}))
  done
  echo "$sum"
}
tck=$(getconf CLK_TCK)

# cpu_per_gib TICKS: CPU seconds per GiB for TICKS spent on one download of $size bytes.
cpu_per_gib() { awk -v d="$1" -v tck="$tck" -v n="$size" 'BEGIN { printf "%.2f\n", d / tck / (n / 1073741824) }'; }

# A relay's last work (closing, the bridge's wait for acknowledgements) may trail curl's exit by
# a little; the pause lets it land in its own download's count. Idle, the proxies use no CPU.
settle() { sleep 0.5; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

tcp=() ms=() kcp=() ms_cpu=() kcp_cpu=() kcp_split=()
for ((r = 1; r <= RUNS; r++)); do
  echo "run $r/$RUNS ..." >&2
  tcp+=("$(fetch "http://127.0.0.1:$http_port/file.bin")")
  c0=$(ticks "$PID_microsocks")
  ms+=("$(fetch --socks5-hostname "127.0.0.1:$ms_port" "http://127.0.0.1:$http_port/file.bin")")
  settle
  c1=$(ticks "$PID_microsocks")
  ms_cpu+=("$(cpu_per_gib $((c1 - c0)))")
  g0=$(ticks "$PID_gateway") b0=$(ticks "$PID_bridge")
  kcp+=("$(fetch --socks5-hostname "127.0.0.1:$gw_port" "http://127.0.0.1:$udp_port/file.bin")")
  settle
  g1=$(ticks "$PID_gateway") b1=$(ticks "$PID_bridge")
  kcp_cpu+=("$(cpu_per_gib $((g1 - g0 + b1 - b0)))")
  kcp_split+=("$(cpu_per_gib $((g1 - g0)))+$(cpu_per_gib $((b1 - b0)))")
done
echo "latency, $FETCHES requests each ..." >&2
read -r l_tcp <<<"$(latency "http://127.0.0.1:$http_port/small.bin")"
read -r l_ms <<<"$(latency --socks5-hostname "127.0.0.1:$ms_port" "http://127.0.0.1:$http_port/small.bin")"
read -r l_kcp <<<"$(latency --socks5-hostname "127.0.0.1:$gw_port" "http://127.0.0.1:$udp_port/small.bin")"
m_tcp=$(printf '%s\n' "${tcp[@]}" | median)
m_ms=$(printf '%s\n' "${ms[@]}" | median)
m_kcp=$(printf '%s\n' "${kcp[@]}" | median)
c_ms=$(printf '%s\n' "${ms_cpu[@]}" | median)
c_kcp=$(printf '%s\n' "${kcp_cpu[@]}" | median)

echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)), $(uname -sr)"
echo "download of $SIZE_MB MiB on loopback, median of $RUNS runs (all runs, MB/s: tcp ${tcp[*]}; microsocks ${ms[*]}; vantrel ${kcp[*]})"
echo
awk -v t="$m_tcp" -v m="$m_ms" -v k="$m_kcp" 'BEGIN {
  printf "| path                                   |     MB/s | vs plain TCP | vs microsocks |\n"
  printf "|----------------------------------------|---------:|-------------:|--------------:|\n"
  printf "| plain TCP                              | %8.1f | %12.2f | %13.2f |\n", t, 1, t / m
  printf "| microsocks (SOCKS5, TCP)               | %8.1f | %12.2f | %13.2f |\n", m, m / t, 1
  printf "| vantrel + vantrel-bridge (SOCKS5, KCP) | %8.1f | %12.2f | %13.2f |\n", k, k / t, k / m
}'
echo
echo "CPU seconds (utime + stime) per GiB relayed, median of $RUNS runs (all runs: microsocks ${ms_cpu[*]};" \
  "vantrel + vantrel-bridge ${kcp_cpu[*]}, of which gateway+bridge ${kcp_split[*]})"
echo
awk -v m="$c_ms" -v k="$c_kcp" 'BEGIN {
  printf "| proxy                                  | CPU s per GiB | vs microsocks |\n"
  printf "|----------------------------------------|--------------:|--------------:|\n"
  printf "| microsocks (SOCKS5, TCP)               | %13.2f | %13.2f |\n", m, 1
  printf "| vantrel + vantrel-bridge (SOCKS5, KCP) | %13.2f | %13s |\n", k, (m > 0) ? sprintf("%.2f", k / m) : "n/a"
}'
echo
echo "latency of one 1 KiB request on a new connection, $FETCHES requests (ms)"
echo
echo "| path                                   |    p50 |    p90 |    p99 |"
echo "|----------------------------------------|-------:|-------:|-------:|"
for row in "plain TCP|$l_tcp" "microsocks (SOCKS5, TCP)|$l_ms" "vantrel + vantrel-bridge (SOCKS5, KCP)|$l_kcp"; do
  IFS='|' read -r name vals <<<"$row"
  read -r a b c <<<"$vals"
  printf "| %-38s | %6s | %6s | %6s |\n" "$name" "$a" "$b" "$c"
done
