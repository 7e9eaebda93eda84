# Shell code the linklab scripts share; sourced, never run. It finds the repository and
# ../shared/linklab, checks for root, installs or builds what a script needs, and starts and stops
# the processes a script runs in the namespaces, so that each script only says what it measures.
#
# Before sourcing, a script sets `set -euo pipefail`. Afterwards it has:
#   REPO, LINKLAB, ME           the repository, the linklab directory, the script's name
#   usage                       prints the script's header comment and exits 2
#   linklab_require FILE        exits unless LINKLAB holds FILE (executable)
#   require_root                exits unless run as root
#   install_missing CMD:PKG...  apt-get installs the packages whose command is missing
#   vantrel_bins                sets and exports VANTREL_BIN_DIR, building both programs into
#                               build/release when it was not given
#   start_bg NS LOG CMD...      starts CMD in namespace NS, output to LOG; its pid goes to pids
#   stop_pid PID                stops one started process (TERM, then KILL after 3 s) and reaps it
#   stop_all                    stops every process in pids
#   wait_port NS PORT t|u       waits up to 10 s for a TCP (t) or UDP (u) listener on PORT in NS

REPO=$(cd "$(dirname "$0")/../.." && pwd)
LINKLAB=${LINKLAB:-$(cd "$REPO/../shared/linklab" 2>/dev/null && pwd || true)}
ME=$(basename "$0")
pids=()

usage() {
  awk 'NR > 1 { if (!/^#/) exit; print }' "$0" >&2
  exit 2
}

linklab_require() {
  if [ -z "$LINKLAB" ] || [ ! -x "$LINKLAB/$1" ]; then
    echo "$ME: no $1 in $REPO/../shared/linklab (set LINKLAB)" >&2
    exit 1
  fi
}

require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$ME: the emulated link needs root (network namespaces, TUN devices)" >&2
    exit 1
  fi
}

install_missing() {
  local need missing=()
  for need in "$@"; do
    command -v "${need%%:*}" >/dev/null || missing+=("${need#*:}")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "$ME: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $(printf '%s\n' "${missing[@]}" | sort -u)
}

vantrel_bins() {
  if [ -z "${VANTREL_BIN_DIR:-}" ]; then
    VANTREL_BIN_DIR=$REPO/build/release
    echo "$ME: building vantrel and vantrel-bridge (Release) in $VANTREL_BIN_DIR" >&2
    cmake -S "$REPO" -B "$VANTREL_BIN_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$VANTREL_BIN_DIR" --target vantrel vantrel-bridge -j2 >/dev/null
  fi
  export VANTREL_BIN_DIR
}

start_bg() {
  local ns=$1 log=$2
  shift 2
  # ip netns exec execs the command, so $! is the command's own pid.
  ip netns exec "$ns" "$@" </dev/null >"$log" 2>&1 &
  pids+=($!)
}

stop_pid() {
  local p=$1 _
  kill "$p" 2>/dev/null || true
  for _ in $(seq 30); do
    grep -qs '^State:[[:space:]]*[^Z]' /proc/"$p"/status || break
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

stop_all() {
  local p
  for p in "${pids[@]}"; do stop_pid "$p"; done
  pids=()
}

wait_port() {
  local _
  for _ in $(seq 100); do
    ip netns exec "$1" ss -Hln"$3" "sport = :$2" | grep -q . && return 0
    sleep 0.1
  done
  echo "$ME: nothing listens on $2 in $1" >&2
  return 1
}
