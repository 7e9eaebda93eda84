#!/usr/bin/env bash
# Many concurrent relays on loopback: N SOCKS5 clients, each through vantrel, then KCP over UDP
# to vantrel-bridge, then TCP to an echo service (bench/scale/relays.py). Each relay echoes 100
# random bytes once, then all N stay open and idle while the gateway's and the bridge's threads,
# resident memory, open descriptors and CPU use (over a CPU_WINDOW-second window) are read from
# /proc; then every client closes and, after SETTLE seconds, the same is read again, which shows
# whether each side let go of its relays. Prints numbers only; exits non-zero when a step fails
# or any relay's echo was not intact.
#
#   bench/scale/run.sh     N=1000 CONCURRENCY=200 CPU_WINDOW=10 SETTLE=5 BUILD=build/release
#                          OPEN_TIMEOUT=600 STEP_TIMEOUT=30 (seconds: all relays, each step)
#                          (N=10000 needs a descriptor limit of ~41000: root raises it itself)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/procs.sh

N=${N:-1000}
CONCURRENCY=${CONCURRENCY:-200}
CPU_WINDOW=${CPU_WINDOW:-10}
SETTLE=${SETTLE:-5}
OPEN_TIMEOUT=${OPEN_TIMEOUT:-600}
STEP_TIMEOUT=${STEP_TIMEOUT:-30}
BUILD=${BUILD:-build/release}

if [ ! -x "$BUILD/gateway/vantrel" ] || [ ! -x "$BUILD/bridge/vantrel-bridge" ]; then
  echo "Building vantrel and vantrel-bridge (Release) in $BUILD ..." >&2
  build_programs "$BUILD"
fi

# Descriptors: the client and the echo service hold one per relay, today's gateway three and its
# bridge two, so ask for four per relay and some to spare. Root with CAP_SYS_RESOURCE may raise
# the hard limit too; without it the hard limit stays and the run says so.
want=$((N * 4 + 1024))
nr_open=$(cat /proc/sys/fs/nr_open)
((want > nr_open)) && want=$nr_open
if ((want > $(ulimit -Sn))); then
  if ! ulimit -n "$want" 2>/dev/null; then
    hard=$(ulimit -Hn)
    ulimit -Sn "$hard"
    echo "note: cannot raise the descriptor limit to $want (needs root with CAP_SYS_RESOURCE);" \
      "it stays at $hard per process, so a process holding k descriptors per relay fails" \
      "beyond about $((hard - 100))/k relays" >&2
  fi
fi
echo "descriptor limit per process: $(ulimit -Sn)" >&2

procs_init scale
# procs.sh's stop_all waits without end; this one gives each program 10 s to exit after SIGTERM
# and then kills it, newest first (the clients before the gateway before the bridge).
stop_bounded() {
  local i pid t
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    kill "$pid" 2>/dev/null || continue
    for ((t = 0; t < 100; t++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  PIDS=()
  rm -rf "$WORK"
}
trap stop_bounded EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# wait_for NAME REGEX SECONDS: the first line of NAME's log matching REGEX, within SECONDS;
# fails at once when NAME has exited.
wait_for() {
  local log="$WORK/$1.log" pidvar="PID_$1" deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    grep -m1 -E "$2" "$log" 2>/dev/null && return 0
    if ! kill -0 "${!pidvar}" 2>/dev/null; then
      grep -m1 -E "$2" "$log" 2>/dev/null && return 0
      echo "$1 exited before printing \"$2\"; its log (last 20 lines):" >&2
      tail -20 "$log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "timed out after $3 s waiting for \"$2\" from $1; its log (last 20 lines):" >&2
  tail -20 "$log" >&2
  return 1
}

tck=$(getconf CLK_TCK)

# ticks PID: utime + stime of the whole process, in clock ticks (/proc/PID/stat fields 14 and
# 15, counted after the command name, which may hold spaces).
ticks() {
  local stat rest
  read -r stat <"/proc/$1/stat" || return 1
  rest=${stat##*) }
  # shellcheck disable=SC2086
  set -- $rest
  echo $((${12} + ${13}))
}

# status PID: "threads rss_kib fds" of a running process.
status() {
  local threads rss fds
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$1/status")
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
  fds=$(ls "/proc/$1/fd" | wc -l)
  echo "$threads $rss $fds"
}

# measure TITLE: the table for the gateway, the bridge and the echo service, with CPU use over
# the next CPU_WINDOW seconds.
measure() {
  local name pid a b
  declare -A before after st
  for name in gateway bridge echo; do
    pid=$(eval echo "\$PID_$name")
    kill -0 "$pid" 2>/dev/null || fail "$name (pid $pid) is gone"
    st[$name]=$(status "$pid")
    before[$name]=$(ticks "$pid")
  done
  sleep "$CPU_WINDOW"
  for name in gateway bridge echo; do
    pid=$(eval echo "\$PID_$name")
    after[$name]=$(ticks "$pid") || fail "$name (pid $pid) exited during the CPU window"
  done
  echo
  echo "$1"
  echo
  echo "| process               | threads |  RSS MiB | open fds | CPU % of one core, ${CPU_WINDOW} s |"
  echo "|-----------------------|--------:|---------:|---------:|-----------------------:|"
  for name in gateway bridge echo; do
    read -r th rss fds <<<"${st[$name]}"
    a=${before[$name]}
    b=${after[$name]}
    awk -v n="$name" -v th="$th" -v rss="$rss" -v fds="$fds" -v d=$((b - a)) -v tck="$tck" \
      -v w="$CPU_WINDOW" 'BEGIN {
        label = (n == "gateway") ? "vantrel" : (n == "bridge") ? "vantrel-bridge" : "echo service (Python)"
        printf "| %-21s | %7d | %8.1f | %8d | %22.2f |\n", label, th, rss / 1024, fds, d / tck / w * 100
      }'
  done
}

start echo python3 -u bench/scale/relays.py echo
echo_port=$(wait_for echo 'Echo on 127\.0\.0\.1:([0-9]+)' 20 | sed -E 's/.*:([0-9]+).*/\1/') ||
  fail "the echo service did not start"
# Every relay comes from the one gateway's address, faster than a bridge lets one address start
# sessions by default.
start bridge "$BUILD/bridge/vantrel-bridge" --listen 127.0.0.1:0 --target "127.0.0.1:$echo_port" \
  --new-sessions-per-source 0
udp_port=$(wait_for bridge 'Listening on 127\.0\.0\.1:([0-9]+) \(UDP\)' 20 |
  sed -E 's/.*Listening on 127\.0\.0\.1:([0-9]+).*/\1/') || fail "vantrel-bridge did not start"
mkdir -p "$WORK/home"
start gateway env HOME="$WORK/home" "$BUILD/gateway/vantrel"
gw_port=$(wait_for gateway 'Listening on 127\.0\.0\.1:([0-9]+)' 20 |
  sed -E 's/.*Listening on 127\.0\.0\.1:([0-9]+).*/\1/') || fail "vantrel did not start"

# The gateway's and the bridge's cost with no relay yet, for comparison.
measure "no relays yet"

echo >&2
echo "opening $N relays, $CONCURRENCY at a time ..." >&2
start clients python3 -u bench/scale/relays.py clients --proxy "$gw_port" --target "$udp_port" \
  --n "$N" --concurrency "$CONCURRENCY" --open-timeout "$OPEN_TIMEOUT" \
  --step-timeout "$STEP_TIMEOUT" --hold-file "$WORK/close" --hold-max $((OPEN_TIMEOUT + 300))
held=$(wait_for clients '^HELD ' $((OPEN_TIMEOUT + 60))) || fail "the clients did not finish opening"
grep '^FAILED ' "$WORK/clients.log" >&2 || true
intact=$(sed -E 's/.*intact=([0-9]+).*/\1/' <<<"$held")
open_s=$(sed -E 's/.*open_seconds=([0-9.]+).*/\1/' <<<"$held")

measure "$N relays open and idle"
echo
echo "echoes intact: $intact / $N; time to open all: $open_s s ($CONCURRENCY handshakes at a time)"

touch "$WORK/close"
wait_for clients '^CLOSED ' 60 >/dev/null || fail "the clients did not close"
sleep "$SETTLE"
measure "$SETTLE s after all $N clients closed"

echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)), $(uname -sr), binaries from $BUILD"
if [ "$intact" != "$N" ]; then
  fail "$((N - intact)) of $N relays did not echo intact (see the FAILED lines above)"
fi
