#!/usr/bin/env python3
"""New connections at a steady rate through one gateway and one exit bridge on loopback: each
a SOCKS5 CONNECT to an echo server, 16 bytes and their echo, then a close. Every connection is a
stream of the gateway's one association, so the bridge takes one session start in all.

  bench/tunnel/churn.py [--build build/release] [--rate 300] [--seconds 300]

Prints the connections made, those that failed (and the first few reasons), the bridge's
"Accept session from" and "Refused" lines, and the rate achieved. Python 3 standard library only.
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from procs import Procs  # noqa: E402
from socks import socks_connect  # noqa: E402


def port_of(line):
    return int(line.split("Listening on ")[1].split()[0].rsplit(":", 1)[1])


def echo_server(stop):
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(512)
    ls.settimeout(0.2)

    def serve(c):
        with c:
            try:
                while True:
                    data = c.recv(4096)
                    if not data:
                        return
                    c.sendall(data)
            except OSError:  # reset: the programs are being stopped
                return

    def accept():
        while not stop.is_set():
            try:
                c, _ = ls.accept()
            except socket.timeout:
                continue
            threading.Thread(target=serve, args=(c,), daemon=True).start()
        ls.close()

    threading.Thread(target=accept, daemon=True).start()
    return ls.getsockname()[1]


def one(proxy, port):
    s = socks_connect(proxy, "127.0.0.1", port, timeout=10)
    with s:
        s.sendall(b"0123456789abcdef")
        got = b""
        while len(got) < 16:
            more = s.recv(16 - len(got))
            if not more:
                raise RuntimeError("closed after %d bytes" % len(got))
            got += more
        if got != b"0123456789abcdef":
            raise RuntimeError("echo differs")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--rate", type=int, default=300)
    ap.add_argument("--seconds", type=int, default=300)
    args = ap.parse_args()
    st = Procs("vantrel-churn.")
    stop = threading.Event()
    try:
        key = os.path.join(st.work, "key")
        subprocess.run([os.path.join(args.build, "bridge/vantrel-bridge"), "--genkey", key],
                       check=True, stdout=subprocess.DEVNULL)
        echo = echo_server(stop)
        bridge = st.start("bridge", [os.path.join(args.build, "bridge/vantrel-bridge"), "--listen",
                                     "127.0.0.1:0", "--exit", "--key-file", key,
                                     "--allow", "127.0.0.1/32:%d" % echo])
        udp = port_of(st.wait_line(bridge, "Listening on"))
        home = os.path.join(st.work, "home")
        os.makedirs(home)
        gw = st.start("gateway", [os.path.join(args.build, "gateway/vantrel"), "--via",
                                  "127.0.0.1:%d" % udp, "--key-file", key],
                      env=dict(os.environ, HOME=home))
        proxy = port_of(st.wait_line(gw, "Listening on"))
        made, failed, reasons = 0, 0, []
        lock = threading.Lock()

        def run(n):
            nonlocal made, failed
            try:
                one(proxy, echo)
                with lock:
                    made += 1
            except (OSError, RuntimeError) as e:
                with lock:
                    failed += 1
                    if len(reasons) < 5:
                        reasons.append(str(e))

        # Started on a fixed schedule; each on a thread of its own, so a slow one delays none.
        t0 = time.monotonic()
        total = args.rate * args.seconds
        threads = []
        for i in range(total):
            due = t0 + i / args.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            t = threading.Thread(target=run, args=(i,), daemon=True)
            t.start()
            threads.append(t)
            if len(threads) > 2000:
                threads = [t for t in threads if t.is_alive()]
        for t in threads:
            t.join(20)
        took = time.monotonic() - t0
        with open(bridge.log_path) as f:
            log = f.read().splitlines()
        starts = sum("Accept session from" in line for line in log)
        refused = sum(line.startswith("Refused") for line in log)
        print("churn: %d connections in %.1f s (%.1f/s): %d echoed, %d failed; bridge: %d session "
              "start(s), %d refusal line(s)" % (total, took, total / took, made, failed, starts,
                                                refused))
        for r in reasons:
            print("  failed: " + r)
    finally:
        stop.set()
        st.stop()


if __name__ == "__main__":
    main()
