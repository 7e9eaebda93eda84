#!/usr/bin/env python3
"""Several exits with the real programs on loopback: `vantrel --via A --via B,KEY` in front of two
`vantrel-bridge --exit` with different keys. The exit in use is killed while a client opens ten
connections a second: every connection opened a moment after the kill succeeds through the other
exit, and the gateway names the failover in exactly one line. When the first exit comes back on
its port, the gateway says it answers again, and new connections stay where they are.

usage: exits_e2e.py --gateway PATH --bridge PATH [unittest arguments]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import EchoServer, ProcsTestCase, socks5_connect  # noqa: E402

GATEWAY = None
BRIDGE = None

# The gateway probes every 0.5 s and gives an exit 1 s to answer; the rest covers a busy machine.
FAILOVER_WITHIN = 2.5


class ExitsTest(ProcsTestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vantrel-exits-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.echo = EchoServer()
        self.addCleanup(self.echo.close)
        self.keys = []
        for name in ("key-a", "key-b"):
            path = os.path.join(self.tmp, name)
            subprocess.run([BRIDGE, "--genkey", path], check=True, capture_output=True, timeout=20)
            self.keys.append(path)
        self.bridge_a, self.port_a = self.start_bridge(self.keys[0], 0)
        self.bridge_b, self.port_b = self.start_bridge(self.keys[1], 0)
        self.name_a = "127.0.0.1:%d" % self.port_a
        self.name_b = "127.0.0.1:%d" % self.port_b

    def start_bridge(self, key, port):
        b = self.start("vantrel-bridge", [BRIDGE, "--exit", "--listen", "127.0.0.1:%d" % port,
                                          "--key-file", key, "--allow", "127.0.0.1/32"])
        return b, int(b.wait_line(r"Listening on 127\.0\.0\.1:(\d+) .*").group(1))

    def start_gateway(self, policy):
        env = dict(os.environ, HOME=os.path.join(self.tmp, "home-" + policy))
        # The first exit takes the shared key, the second its own.
        gw = self.start("vantrel", [GATEWAY, "--key-file", self.keys[0], "--via", self.name_a,
                                    "--via", "%s,%s" % (self.name_b, self.keys[1]),
                                    "--via-policy", policy], env=env)
        port = int(gw.wait_line(r"Listening on 127\.0\.0\.1:(\d+)").group(1))
        return gw, port

    def echo_once(self, gw_port, text):
        try:
            with socks5_connect(gw_port, "127.0.0.1", self.echo.port, timeout=8) as s:
                s.sendall(text)
                got = b""
                while len(got) < len(text):
                    b = s.recv(65536)
                    if not b:
                        break
                    got += b
                return got == text
        except (OSError, AssertionError):
            return False

    def count(self, proc, pattern):
        rx = re.compile(pattern)
        return sum(1 for line in proc.lines() if rx.fullmatch(line))

    def test_the_exit_in_use_is_killed_and_the_other_takes_over(self):
        gw, gw_port = self.start_gateway("order")
        gw.wait_line(r"New connections go to exit %s \(round trip \d+ ms\)" % re.escape(self.name_a))
        self.assertTrue(self.echo_once(gw_port, b"before"))
        gw.wait_line(r"Connected to: 127\.0\.0\.1:%d via %s" % (self.echo.port,
                                                               re.escape(self.name_a)))

        results = []  # (opened at, succeeded)
        lock = threading.Lock()
        stop = threading.Event()

        def one(i, at):
            ok = self.echo_once(gw_port, b"connection %d" % i)
            with lock:
                results.append((at, ok))

        def opener():
            threads, i = [], 0
            while not stop.is_set():
                t = threading.Thread(target=one, args=(i, time.monotonic()))
                t.start()
                threads.append(t)
                i += 1
                time.sleep(0.1)
            for t in threads:
                t.join(30)

        runner = threading.Thread(target=opener)
        runner.start()
        time.sleep(1.5)
        killed_at = time.monotonic()
        self.bridge_a.stop(signal.SIGKILL)
        time.sleep(FAILOVER_WITHIN + 3)
        stop.set()
        runner.join(60)

        late = [ok for at, ok in results if at > killed_at + FAILOVER_WITHIN]
        self.assertGreaterEqual(len(late), 20, results)
        self.assertTrue(all(late), "connections opened %.1f s after the kill failed: %r\n%s" % (
            FAILOVER_WITHIN, [(round(at - killed_at, 2), ok) for at, ok in results], gw.dump()))
        early = [ok for at, ok in results if at < killed_at]
        self.assertTrue(early and all(early), results)
        failover = r"Failover from exit %s \(.*\) to exit %s: new connections go there" % (
            re.escape(self.name_a), re.escape(self.name_b))
        gw.wait_line(failover)
        gw.wait_line(r"Connected to: 127\.0\.0\.1:%d via %s" % (self.echo.port,
                                                               re.escape(self.name_b)))
        self.assertEqual(self.count(gw, failover), 1, gw.dump())
        self.assertEqual(self.count(gw, r"Failover .*"), 1, gw.dump())

        # The report on SIGUSR1 (to standard error) shows where connections go and the failover.
        gw.p.send_signal(signal.SIGUSR1)
        want = [r"Exit %s: down, .*" % re.escape(self.name_a),
                r"Exit %s: in use, healthy, round trip \d+ ms, \d+ streams" % re.escape(self.name_b),
                r"Failovers: 1"]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not all(
                any(re.fullmatch(w, l) for l in list(gw.err)) for w in want):
            time.sleep(0.05)
        for w in want:
            self.assertTrue(any(re.fullmatch(w, l) for l in list(gw.err)), (w, gw.dump()))

        # The first exit comes back on its port: heard again, and new connections stay.
        self.bridge_a, _ = self.start_bridge(self.keys[0], self.port_a)
        mark = len(gw.lines())
        gw.wait_line(r"Exit %s answers again \(round trip \d+ ms\)" % re.escape(self.name_a),
                     timeout=20, start=mark)
        mark = len(gw.lines())
        for i in range(5):
            self.assertTrue(self.echo_once(gw_port, b"after %d" % i))
        after = [l for l in gw.lines()[mark:] if l.startswith("Connected to:")]
        self.assertEqual(len(after), 5, gw.dump())
        self.assertTrue(all(l.endswith("via " + self.name_b) for l in after), after)

    def test_every_exit_down_is_said_once_and_connections_still_try(self):
        gw, gw_port = self.start_gateway("rtt")
        gw.wait_line(r"New connections go to exit .*")
        self.bridge_a.stop(signal.SIGKILL)
        self.bridge_b.stop(signal.SIGKILL)
        stranded = r"Exit 127\.0\.0\.1:\d+ is down \(.*\) and no other exit answers: new " \
                   r"connections still try it"
        gw.wait_line(stranded, timeout=10)
        self.assertFalse(self.echo_once(gw_port, b"nobody"))
        time.sleep(2)
        self.assertEqual(self.count(gw, stranded), 1, gw.dump())


def main():
    global GATEWAY, BRIDGE
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--bridge", required=True)
    ns, rest = ap.parse_known_args()
    GATEWAY, BRIDGE = os.path.abspath(ns.gateway), os.path.abspath(ns.bridge)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
