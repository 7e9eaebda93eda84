#!/usr/bin/env python3
"""How the bridge holds up to what reaches its port, on loopback; Python 3 standard library only.

Starts a TCP echo service, vantrel-bridge in front of it and vantrel, all from BUILD (default
build/release), with a fresh key unless --plain, and runs the scenarios named on the command line
(all of them by default). Each prints numbers only; the exit status is 1 when a scenario's
expectation fails.

  strays   300 datagrams from 300 source ports, each a well-formed segment that does not open a
           conversation: the bridge's threads, descriptors and connections at the service before
           and 2 s after (nothing may be left).
  garbage  --rate datagrams a second (default 20000) of random bytes flagged as session starts
           for --seconds (default 10), so the bridge must try every one: its CPU use, what it
           dropped, and the echo round trip of a relay meanwhile (p50/p99 ms).
  killgw   20 relays open, then the gateway is killed with SIGKILL: seconds until the bridge is
           back to its descriptor count from before the relays (expect the idle timeout, 60 s,
           plus at most a few seconds).
  idle     one relay echoes, stays idle for --idle seconds (default 300), then echoes again.
"""

import argparse
import os
import random
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from procs import Procs  # noqa: E402
from socks import socks_connect  # noqa: E402


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return int(rest[11]) + int(rest[12])


def connections_to(port):
    """Established TCP connections whose local port is `port` (the service's side)."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"sport = :{port}"],
                         capture_output=True, text=True, check=True).stdout
    return len([line for line in out.splitlines() if line.strip()])


def echo_server():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(4096)
    return s


def run_echo(listener):
    """Forks an echo service on `listener`; returns its pid."""
    pid = os.fork()
    if pid:
        return pid
    import threading

    def serve(c):
        with c:
            while True:
                d = c.recv(65536)
                if not d:
                    return
                c.sendall(d)

    while True:
        c, _ = listener.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def echo_once(s, n=100):
    data = os.urandom(n)
    t0 = time.monotonic()
    s.sendall(data)
    got = b""
    while len(got) < n:
        more = s.recv(n - len(got))
        if not more:
            raise RuntimeError("closed")
        got += more
    if got != data:
        raise RuntimeError("echo altered")
    return (time.monotonic() - t0) * 1000


def push_segment(conv, sn, payload=b"x"):
    return struct.pack("<IBBHIIII", conv, 81, 0, 32, 0, sn, 0, len(payload)) + payload


class Setup:
    def __init__(self, args):
        self.p = Procs("vantrel-far-side.")
        self.bin = lambda rel: os.path.join(args.build, rel)
        self.key = None
        if not args.plain:
            self.key = os.path.join(self.p.work, "key")
            subprocess.run([self.bin("bridge/vantrel-bridge"), "--genkey", self.key], check=True,
                           stdout=subprocess.DEVNULL)
        self.listener = echo_server()
        self.echo_port = self.listener.getsockname()[1]
        self.echo_pid = run_echo(self.listener)
        key = ["--key-file", self.key] if self.key else []
        self.bridge = self.p.start("bridge", [self.bin("bridge/vantrel-bridge"), "--listen",
                                              "127.0.0.1:0", "--target",
                                              f"127.0.0.1:{self.echo_port}"] + key)
        line = self.p.wait_line(self.bridge, "Listening on")
        self.bridge_port = int(line.split("Listening on ")[1].split()[0].rsplit(":", 1)[1])
        home = os.path.join(self.p.work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home)
        self.gateway = self.p.start("gateway", [self.bin("gateway/vantrel")] + key, env=env)
        line = self.p.wait_line(self.gateway, "Listening on")
        self.proxy_port = int(line.rsplit(":", 1)[1])

    def relay(self):
        return socks_connect(self.proxy_port, "127.0.0.1", self.bridge_port)

    def close(self):
        self.p.stop()
        os.kill(self.echo_pid, signal.SIGKILL)
        os.waitpid(self.echo_pid, 0)


def strays(st, args):
    pid = st.bridge.pid
    before = (threads(pid), fds(pid), connections_to(st.echo_port))
    socks = []
    for i in range(300):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.sendto(push_segment(1000 + i, 1), ("127.0.0.1", st.bridge_port))
        socks.append(u)
    time.sleep(2)
    after = (threads(pid), fds(pid), connections_to(st.echo_port))
    for u in socks:
        u.close()
    print(f"strays: bridge threads/fds/service connections before {before}, after 300 {after}")
    return before == after


def garbage(st, args):
    pid = st.bridge.pid
    s = st.relay()
    echo_once(s)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    junk = [bytearray(os.urandom(random.randint(60, 1400))) for _ in range(256)]
    for j in junk:
        j[7] |= 0x80  # flagged as carrying a salt: the bridge must derive a key and try it
    sent, rtts = 0, []
    t_start = time.monotonic()
    c0 = cpu_ticks(pid)
    next_echo = t_start
    while time.monotonic() - t_start < args.seconds:
        due = int((time.monotonic() - t_start) * args.rate)
        while sent < due:
            u.sendto(junk[sent % len(junk)], ("127.0.0.1", st.bridge_port))
            sent += 1
        if time.monotonic() >= next_echo:
            rtts.append(echo_once(s))
            next_echo += 0.05
        time.sleep(0.001)
    elapsed = time.monotonic() - t_start
    cpu = (cpu_ticks(pid) - c0) / os.sysconf("SC_CLK_TCK") / elapsed * 100
    rtts.sort()
    p99 = rtts[min(len(rtts) - 1, int(len(rtts) * 0.99))]
    print(f"garbage: {sent / elapsed:.0f} datagrams/s for {elapsed:.1f} s: bridge CPU {cpu:.1f}% "
          f"of a core; relay echo p50 {statistics.median(rtts):.2f} ms p99 {p99:.2f} ms "
          f"over {len(rtts)} echoes")
    s.close()
    return len(rtts) > 0


def killgw(st, args):
    pid = st.bridge.pid
    base = fds(pid)
    relays = [st.relay() for _ in range(20)]
    for s in relays:
        echo_once(s)
    during = fds(pid)
    st.gateway.kill()
    st.gateway.wait()
    t0 = time.monotonic()
    while fds(pid) > base and time.monotonic() - t0 < 120:
        time.sleep(0.5)
    took = time.monotonic() - t0
    print(f"killgw: bridge descriptors {base} before, {during} with 20 relays; back to "
          f"{fds(pid)} {took:.1f} s after SIGKILL of the gateway; service connections now "
          f"{connections_to(st.echo_port)}")
    for s in relays:
        s.close()
    return fds(pid) <= base


def idle(st, args):
    s = st.relay()
    first = echo_once(s)
    time.sleep(args.idle)
    second = echo_once(s)
    print(f"idle: echo {first:.2f} ms, then after {args.idle} s idle {second:.2f} ms")
    s.close()
    return True


SCENARIOS = {"strays": strays, "garbage": garbage, "idle": idle, "killgw": killgw}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("scenarios", nargs="*", default=list(SCENARIOS))
    ap.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--plain", action="store_true", help="no key on either side")
    ap.add_argument("--rate", type=int, default=20000)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--idle", type=float, default=300)
    args = ap.parse_args()
    ok = True
    for name in args.scenarios:
        st = Setup(args)  # each on fresh processes: killgw ends the gateway
        try:
            ok = SCENARIOS[name](st, args) and ok
        finally:
            st.close()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
