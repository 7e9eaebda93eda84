#!/usr/bin/env python3
"""The exit bridge's memory with many UDP flows open on one association: one gateway (`vantrel
--via`) and one exit (`vantrel-bridge --exit`) on loopback, FLOWS SOCKS5 UDP ASSOCIATEs through the
gateway, each with one datagram echoed by a UDP echo server (so each flow has sent and been
answered). The bridge's and the gateway's resident memory (VmRSS) are read with the association
open and no flow (after one flow has come and gone, so the path is warm), then with FLOWS flows
open, then after the flows are closed.

  bench/tunnel/udp_flows.py [--build build/release] [--flows 1000]

Prints the three readings for each program, the difference per flow, and the flows the bridge
reports open (its SIGUSR1 report). Python 3 standard library only.
"""
import argparse
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from procs import Procs  # noqa: E402


def port_of(line):
    return int(line.split("Listening on ")[1].split()[0].rsplit(":", 1)[1])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def udp_echo(stop):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.2)

    def run():
        while not stop.is_set():
            try:
                d, peer = s.recvfrom(70000)
            except socket.timeout:
                continue
            s.sendto(d, peer)
        s.close()

    threading.Thread(target=run, daemon=True).start()
    return s.getsockname()[1]


class Flow:
    """One SOCKS5 UDP ASSOCIATE: its control connection and its datagram socket."""

    def __init__(self, proxy):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.settimeout(3)
        self.tcp = socket.create_connection(("127.0.0.1", proxy), timeout=10)
        self.tcp.sendall(b"\x05\x01\x00")
        if self.tcp.recv(2) != b"\x05\x00":
            raise RuntimeError("no method reply")
        me = self.udp.getsockname()
        self.tcp.sendall(b"\x05\x03\x00\x01" + socket.inet_aton(me[0]) + struct.pack(">H", me[1]))
        reply = b""
        while len(reply) < 10:
            more = self.tcp.recv(10 - len(reply))
            if not more:
                raise RuntimeError("closed during UDP ASSOCIATE")
            reply += more
        if reply[1] != 0:
            raise RuntimeError(f"SOCKS reply {reply[1]}")
        self.relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])

    def echo(self, port, data):
        header = b"\0\0\0\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port)
        for _ in range(3):
            self.udp.sendto(header + data, self.relay)
            try:
                if self.udp.recv(70000)[10:] == data:
                    return True
            except socket.timeout:
                continue
        return False

    def close(self):
        self.udp.close()
        self.tcp.close()


def flows_open(st, bridge):
    """UdpFlowsOpen... as the bridge's SIGUSR1 report says it (its last UDP line)."""
    with open(bridge.log_path) as f:
        before = f.read().count("UDP:")
    bridge.send_signal(signal.SIGUSR1)
    for _ in range(50):
        time.sleep(0.1)
        with open(bridge.log_path) as f:
            text = f.read()
        if text.count("UDP:") > before:
            m = re.findall(r"UDP:.* FlowsOpen=(\d+)", text)
            return int(m[-1]) if m else -1
    return -1


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--flows", type=int, default=1000)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    st = Procs("vantrel-udp-flows.")
    stop = threading.Event()
    flows = []
    try:
        echo = udp_echo(stop)
        key = os.path.join(st.work, "key")
        subprocess.run([os.path.join(args.build, "bridge/vantrel-bridge"), "--genkey", key],
                       check=True, capture_output=True, timeout=20)
        bridge = st.start("bridge", [os.path.join(args.build, "bridge/vantrel-bridge"), "--exit",
                                     "--listen", "127.0.0.1:0", "--key-file", key,
                                     "--allow", "127.0.0.1/32"])
        bport = port_of(st.wait_line(bridge, "Listening on"))
        env = dict(os.environ, HOME=os.path.join(st.work, "home"))
        gw = st.start("gateway", [os.path.join(args.build, "gateway/vantrel"), "--via",
                                  f"127.0.0.1:{bport}", "--key-file", key], env=env)
        proxy = port_of(st.wait_line(gw, "Listening on"))
        warm = Flow(proxy)
        if not warm.echo(echo, b"warm"):
            sys.exit("no echo through the tunnel")
        warm.close()
        for _ in range(50):
            time.sleep(0.1)
            if flows_open(st, bridge) == 0:
                break
        time.sleep(0.5)
        none = (rss_kib(bridge.pid), rss_kib(gw.pid))
        start = time.time()
        answered = 0
        for i in range(args.flows):
            f = Flow(proxy)
            flows.append(f)
            answered += f.echo(echo, b"flow %d" % i)
        took = time.time() - start
        time.sleep(0.5)
        many = (rss_kib(bridge.pid), rss_kib(gw.pid))
        open_at_bridge = flows_open(st, bridge)
        for f in flows:
            f.close()
        flows = []
        for _ in range(100):
            time.sleep(0.1)
            if flows_open(st, bridge) == 0:
                break
        time.sleep(0.5)
        after = (rss_kib(bridge.pid), rss_kib(gw.pid))
        print(f"flows: {args.flows} opened in {took:.1f} s, {answered} echoed, "
              f"{open_at_bridge} open at the bridge")
        for i, name in enumerate(("vantrel-bridge", "vantrel")):
            per = (many[i] - none[i]) / args.flows
            print(f"{name:15s} RSS no flow {none[i] / 1024:7.1f} MiB   {args.flows} flows "
                  f"{many[i] / 1024:7.1f} MiB   after closing them {after[i] / 1024:7.1f} MiB"
                  f"   {per:5.1f} KiB per flow")
    finally:
        for f in flows:
            f.close()
        stop.set()
        st.stop()


if __name__ == "__main__":
    main()
