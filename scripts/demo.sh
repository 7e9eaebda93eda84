#!/usr/bin/env bash
# See Vantrel work in one minute, all on this machine: a web server with a test file, the bridge
# in front of it, the gateway, and curl fetching the file through them over KCP. Checks the
# file's SHA-256 and stops everything it started, also when interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/procs.sh

BUILD=${BUILD:-build/release}
echo "1. Building vantrel and vantrel-bridge in $BUILD ..."
build_programs "$BUILD"
procs_init demo

mkdir -p "$WORK/www" "$WORK/home"
head -c $((32 * 1024 * 1024)) /dev/urandom >"$WORK/www/demo.bin"
want=$(sha256sum "$WORK/www/demo.bin" | cut -d' ' -f1)

start http python3 -u -m http.server --bind 127.0.0.1 --directory "$WORK/www" 0
http_port=$(wait_port http 'Serving HTTP on 127\.0\.0\.1 port ([0-9]+)')
echo "2. Web server (python3 -m http.server) on 127.0.0.1:$http_port with a 32 MiB test file"

start bridge "$BUILD/bridge/vantrel-bridge" --listen 127.0.0.1:0 --target "127.0.0.1:$http_port"
udp_port=$(wait_port bridge 'Listening on 127\.0\.0\.1:([0-9]+) \(UDP\)')
echo "3. Bridge: KCP on UDP 127.0.0.1:$udp_port, forwarding to TCP 127.0.0.1:$http_port"

# The gateway takes no options; a private HOME keeps its port file out of yours.
start gateway env HOME="$WORK/home" "$BUILD/gateway/vantrel"
gw_port=$(wait_port gateway 'Listening on 127\.0\.0\.1:([0-9]+)')
echo "4. Gateway: SOCKS5 on 127.0.0.1:$gw_port"

url="http://127.0.0.1:$udp_port/demo.bin"
echo "5. curl --socks5-hostname 127.0.0.1:$gw_port $url"
speed=$(curl -sS --fail --max-time 120 --socks5-hostname "127.0.0.1:$gw_port" \
  -o "$WORK/got.bin" -w '%{speed_download}' "$url")
got=$(sha256sum "$WORK/got.bin" | cut -d' ' -f1)
awk -v n="$(stat -c %s "$WORK/got.bin")" -v s="$speed" 'BEGIN { printf "   %d bytes at %.1f MB/s\n", n, s / 1e6 }' 

wait_line gateway '^TCP connection closed' >/dev/null
echo "6. Log of the gateway:"
sed 's/^/     /' "$WORK/gateway.log"
kill -TERM "$PID_bridge"
status=0
wait "$PID_bridge" || status=$?
echo "7. Bridge stopped with SIGTERM, exit status $status. Its log:"
sed 's/^/     /' "$WORK/bridge.log"

if [ "$status" != 0 ]; then
  echo "FAILED: the bridge exited with status $status" >&2
  exit 1
fi
if [ "$got" != "$want" ]; then
  echo "FAILED: SHA-256 of the fetched file is $got, expected $want" >&2
  exit 1
fi
echo "OK: the file came through intact (SHA-256 $want)"
