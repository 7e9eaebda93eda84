# Helpers for scripts that start local programs and must stop every one of them (sourced by
# scripts/demo.sh and bench/e2e/run.sh). Each started program's output goes to a log file in
# $WORK; stop_all (installed as the EXIT trap by procs_init) kills them by their recorded ids.

procs_init() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-$1.XXXXXX")
  PIDS=()
  trap stop_all EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

stop_all() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
  rm -rf "$WORK"
}

# start NAME CMD...: runs CMD in the background with its output in $WORK/NAME.log.
start() {
  local name=$1
  shift
  "$@" >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  eval "PID_${name//-/_}=$!"
}

# wait_line NAME REGEX: waits (20 s at most) for a line of NAME's log that matches REGEX and
# prints it.
wait_line() {
  local log="$WORK/$1.log" i
  for ((i = 0; i < 200; i++)); do
    grep -m1 -E "$2" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for \"$2\" from $1; its log:" >&2
  cat "$log" >&2
  return 1
}

# wait_port NAME REGEX: like wait_line for a REGEX whose first group is a port; prints the port.
wait_port() {
  local line
  line=$(wait_line "$1" "$2") || return 1
  sed -E "s/.*$2.*/\\1/" <<<"$line"
}

# free_port: a TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# build_programs BUILD_DIR: a Release build of the gateway and the bridge only.
build_programs() {
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$1" --target vantrel vantrel-bridge -j "$(nproc)" >/dev/null
}
