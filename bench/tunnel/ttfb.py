#!/usr/bin/env python3
"""Time to first byte of a small HTTP request through the gateway, today's way against tunnel mode.

  direct   vantrel -> KCP -> vantrel-bridge --target HTTP -> HTTP server (the client names the
           bridge's UDP port)
  via      vantrel --via BRIDGE -> KCP -> vantrel-bridge --exit -> HTTP server (the client names
           the HTTP server; the bridge reports the dial's outcome before the SOCKS5 reply)

Both sealed under one fresh key. Each request is a new SOCKS5 connection; the time runs from the
TCP connect to the proxy until the first byte of the HTTP response. Prints median and p90 in ms
for each mode and their difference. Python 3 standard library only.

On loopback:
  bench/tunnel/ttfb.py [--build build/release] [--requests 30]
Across ../shared/linklab (root; the link brought up with netsetup.sh up --delay 25 ...): the far
side (HTTP server, bridges) in namespace emuB at 10.77.0.2, this script (gateways, client) in emuA:
  ip netns exec emuA bench/tunnel/ttfb.py --far-ns emuB --far-addr 10.77.0.2
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from procs import Procs  # noqa: E402
from socks import socks_connect  # noqa: E402


def in_ns(ns, argv):
    return (["ip", "netns", "exec", ns] if ns else []) + argv


def port_of(line):
    return int(line.split("Listening on ")[1].split()[0].rsplit(":", 1)[1])


def request_ttfb(proxy_port, atyp_addr, port, host_header):
    t0 = time.monotonic()
    s = socks_connect(proxy_port, atyp_addr, port, timeout=20)
    try:
        s.sendall(f"GET /small.bin HTTP/1.0\r\nHost: {host_header}\r\n\r\n".encode())
        if not s.recv(1):
            raise RuntimeError("no response")
        return (time.monotonic() - t0) * 1000
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--requests", type=int, default=30)
    ap.add_argument("--far-ns", default="")
    ap.add_argument("--far-addr", default="127.0.0.1")
    args = ap.parse_args()
    gw_bin = os.path.join(args.build, "gateway/vantrel")
    br_bin = os.path.join(args.build, "bridge/vantrel-bridge")
    st = Procs("vantrel-ttfb.")
    work = st.work
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "small.bin"), "wb") as f:
            f.write(os.urandom(1024))
        key = os.path.join(work, "key")
        subprocess.run([br_bin, "--genkey", key], check=True, stdout=subprocess.DEVNULL)
        far = args.far_addr
        http = st.start("http", in_ns(args.far_ns, [sys.executable, "-u", "-m", "http.server",
                                                    "--bind", far, "--directory", www, "0"]))
        http_port = int(st.wait_line(http, "Serving HTTP").split(" port ")[1].split()[0])
        direct_bridge = st.start("bridge-target", in_ns(args.far_ns, [
            br_bin, "--listen", f"{far}:0", "--target", f"{far}:{http_port}", "--key-file", key]))
        direct_udp = port_of(st.wait_line(direct_bridge, "Listening on"))
        exit_bridge = st.start("bridge-exit", in_ns(args.far_ns, [
            br_bin, "--listen", f"{far}:0", "--exit", "--key-file", key,
            "--allow", f"{far}/32"]))
        exit_udp = port_of(st.wait_line(exit_bridge, "Listening on"))
        gateways = {}
        for mode, extra in (("direct", []), ("via", ["--via", f"{far}:{exit_udp}"])):
            home = os.path.join(work, "home-" + mode)
            os.makedirs(home)
            g = st.start("gateway-" + mode, [gw_bin, "--key-file", key] + extra,
                         env=dict(os.environ, HOME=home))
            gateways[mode] = port_of(st.wait_line(g, "Listening on"))
        times = {"direct": [], "via": []}
        for _ in range(args.requests):  # interleaved, so drift hits both alike
            times["direct"].append(request_ttfb(gateways["direct"], far, direct_udp, far))
            times["via"].append(request_ttfb(gateways["via"], far, http_port, far))
        for mode, ts in times.items():
            ts.sort()
            print(f"{mode:7s} median {statistics.median(ts):7.2f} ms  p90 "
                  f"{ts[int(len(ts) * 0.9) - 1]:7.2f} ms  ({len(ts)} requests)")
        d = statistics.median(times["via"]) - statistics.median(times["direct"])
        print(f"via - direct: {d:+.2f} ms at the median")
    finally:
        st.stop()


if __name__ == "__main__":
    main()
