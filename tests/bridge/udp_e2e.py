#!/usr/bin/env python3
"""UDP through the tunnel with a real client: Python's PySocks (Debian's python3-socks) sends
DNS-shaped queries with a datagram socket through `vantrel --via` and `vantrel-bridge --exit
--allow 127.0.0.1/32` to a small UDP server on loopback, which answers each query as a DNS server
would (same ID, the response bit set, the question echoed). Also: datagrams of 1 to 65,497 bytes
come back byte for byte, a destination the exit refuses is dropped and logged, and closing the
TCP control connection ends the flow at the exit. Skips where PySocks is missing.

usage: udp_e2e.py --gateway PATH --bridge PATH [unittest arguments]
"""
import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import ProcsTestCase  # noqa: E402

try:
    import socks
except ImportError:
    # Debian's package, for an interpreter that does not look there (a virtualenv, pyenv).
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import socks
    except ImportError:
        socks = None

GATEWAY = None
BRIDGE = None


class DnsLikeServer:
    """Answers every datagram on 127.0.0.1: the same bytes with the DNS response bit set."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65535)
            except OSError:
                return
            if len(data) >= 3:
                data = data[:2] + bytes([data[2] | 0x80]) + data[3:]
            self.sock.sendto(data, peer)

    def close(self):
        self.sock.close()


def dns_query(qid, name):
    question = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + question + struct.pack(">HH", 1, 1)


@unittest.skipIf(socks is None, "PySocks (python3-socks) is not installed")
class UdpTest(ProcsTestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vantrel-udp-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.server = DnsLikeServer()
        self.addCleanup(self.server.close)
        key = os.path.join(self.tmp, "key")
        subprocess.run([BRIDGE, "--genkey", key], check=True, capture_output=True, timeout=20)
        self.bridge = self.start("vantrel-bridge", [
            BRIDGE, "--exit", "--listen", "127.0.0.1:0", "--key-file", key,
            "--allow", "127.0.0.1/32"])
        bridge_port = int(self.bridge.wait_line(r"Listening on 127\.0\.0\.1:(\d+) .*").group(1))
        env = dict(os.environ, HOME=os.path.join(self.tmp, "home"))
        self.gateway = self.start("vantrel", [
            GATEWAY, "--via", f"127.0.0.1:{bridge_port}", "--key-file", key], env=env)
        self.gw_port = int(self.gateway.wait_line(r"Listening on 127\.0\.0\.1:(\d+)").group(1))

    def client(self):
        s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
        s.set_proxy(socks.SOCKS5, "127.0.0.1", self.gw_port, rdns=True)
        s.settimeout(5)
        self.addCleanup(s.close)
        return s

    def ask(self, s, payload, dest, tries=3):
        """Sends until the answer comes (a datagram may be lost), returns it and its source."""
        for _ in range(tries):
            s.sendto(payload, dest)
            try:
                return s.recvfrom(70000)
            except socket.timeout:
                continue
        self.fail("no answer from %r; gateway:\n%s\nbridge:\n%s" % (
            dest, self.gateway.dump(), self.bridge.dump()))

    def test_dns_queries_by_address_and_by_name(self):
        s = self.client()
        for qid, dest in enumerate([("127.0.0.1", self.server.port)] * 10 +
                                   [("localhost", self.server.port)] * 5, start=1):
            query = dns_query(qid, "host%d.example.org" % qid)
            answer, source = self.ask(s, query, dest)
            self.assertEqual(struct.unpack(">H", answer[:2])[0], qid)
            self.assertTrue(answer[2] & 0x80, "not a response")
            self.assertEqual(answer[12:], query[12:])
            self.assertEqual(source, ("127.0.0.1", self.server.port))
        self.gateway.wait_line(r"UDP associate on 127\.0\.0\.1:\d+ for 127\.0\.0\.1:\d+ via .*")
        self.bridge.wait_line(r"UDP flow from .*")

    def test_every_size_comes_back_byte_for_byte(self):
        s = self.client()
        dest = ("127.0.0.1", self.server.port)
        for size in (1, 1400, 8000, 65497):
            payload = bytes([0]) * 2 + bytes([0]) + os.urandom(size - 3) if size >= 3 else b"\0"
            answer, _ = self.ask(s, payload, dest)
            want = payload[:2] + bytes([payload[2] | 0x80]) + payload[3:] if size >= 3 else payload
            self.assertEqual(len(answer), size)
            self.assertEqual(answer, want, "size %d" % size)

    def test_a_refused_destination_is_dropped_and_logged(self):
        s = self.client()
        s.sendto(dns_query(1, "example.org"), ("10.1.2.3", 53))
        self.bridge.wait_line(r"Refused UDP destination 10\.1\.2\.3:53 from .*: "
                              r"10\.0\.0\.0/8 \(private\) is denied by default")
        # The flow goes on for what is allowed.
        answer, _ = self.ask(s, dns_query(2, "example.org"), ("127.0.0.1", self.server.port))
        self.assertEqual(struct.unpack(">H", answer[:2])[0], 2)

    def test_closing_the_control_connection_ends_the_flow_at_both_ends(self):
        s = self.client()
        self.ask(s, dns_query(1, "example.org"), ("127.0.0.1", self.server.port))
        s.close()  # closes the TCP control connection too
        self.gateway.wait_line(r"UDP associate on 127\.0\.0\.1:\d+ ended: "
                               r"the client closed its connection", timeout=10)
        self.bridge.wait_line(r"UDP flow from .* ended: stream reset by the peer", timeout=10)


def main():
    global GATEWAY, BRIDGE
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--bridge", required=True)
    args, rest = ap.parse_known_args()
    GATEWAY, BRIDGE = args.gateway, args.bridge
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
