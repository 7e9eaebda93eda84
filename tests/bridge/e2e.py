#!/usr/bin/env python3
"""End-to-end tests of vantrel-bridge with the real programs.

curl (and a small SOCKS5 client below) talk to the gateway `vantrel`, which carries each
connection over KCP to `vantrel-bridge`, which forwards it to Python's http.server or to a TCP
echo service. Everything runs on loopback; every wait is bounded.

usage: e2e.py --gateway PATH --bridge PATH [unittest arguments, e.g. a test name]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

GATEWAY = None
BRIDGE = None
BIG_SIZE = 50 * 1024 * 1024


class Proc:
    """A started program whose output lines are collected as they come."""

    def __init__(self, name, args, env=None, cwd=None):
        self.name = name
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=env, cwd=cwd, text=True)
        self.out = []
        self.err = []
        self.cv = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.p.stdout, self.out)),
                        threading.Thread(target=self._read, args=(self.p.stderr, self.err))]
        for t in self.readers:
            t.start()

    def _read(self, stream, into):
        for line in stream:
            with self.cv:
                into.append(line.rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def wait_line(self, pattern, timeout=20, start=0):
        """The first stdout line from index `start` on that matches, as a match object."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for line in self.out[start:]:
                    m = rx.fullmatch(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.p.poll() is not None and not any(
                        t.is_alive() for t in self.readers)):
                    raise AssertionError("%s: no line matching %r in %ds; output:\n%s" % (
                        self.name, pattern, timeout, self.dump()))
                self.cv.wait(min(left, 0.2))

    def lines(self):
        with self.cv:
            return list(self.out)

    def dump(self):
        with self.cv:
            return "\n".join(["stdout:"] + self.out + ["stderr:"] + self.err)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends sig and waits (bounded) for the exit; returns the exit status."""
        if self.p.poll() is None:
            self.p.send_signal(sig)
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise AssertionError("%s did not exit within %ds of signal %d\n%s" % (
                self.name, timeout, sig, self.dump()))
        self.close_pipes()
        return self.p.returncode

    def close_pipes(self):
        for t in self.readers:
            t.join(5)
        self.p.stdout.close()
        self.p.stderr.close()


class ProcsTestCase(unittest.TestCase):
    """A test that starts programs: start() runs one, and each is stopped, the last started
    first, when the test ends, even when its setUp failed part way."""

    def start(self, name, args, env=None):
        p = Proc(name, args, env=env)
        self.addCleanup(p.stop)
        return p


class EchoServer:
    """A TCP echo service on loopback, one thread per connection."""

    def __init__(self, port=0):
        self.sock = socket.create_server(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]
        self.threads = []
        self.accepter = threading.Thread(target=self._accept)
        self.accepter.start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self._echo, args=(c,))
            t.start()
            self.threads.append(t)

    @staticmethod
    def _echo(c):
        with c:
            try:
                while True:
                    b = c.recv(65536)
                    if not b:
                        return
                    c.sendall(b)
            except OSError:
                return

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.accepter.join(5)
        for t in self.threads:
            t.join(5)


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def socks5_connect(gw_port, host, port, timeout=10):
    """A SOCKS5 CONNECT by host name through the gateway; returns the connected socket."""
    s = socket.create_connection(("127.0.0.1", gw_port), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    name = host.encode()
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + port.to_bytes(2, "big"))
    reply = b""
    while len(reply) < 10:
        b = s.recv(10 - len(reply))
        assert b, "gateway closed during CONNECT"
        reply += b
    assert reply == b"\x05\x00\x00\x01" + b"\x00" * 6, reply
    return s


class Rig(unittest.TestCase):
    """Per test: a folder, an HTTP server over it, and a gateway with its own HOME."""

    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp(prefix="vantrel-e2e-")
        cls.big = os.path.join(cls.data, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(os.urandom(BIG_SIZE))
        cls.big_sha = sha256_file(cls.big)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.data, ignore_errors=True)

    def setUp(self):
        self.procs = []
        self.cleanups = []
        self.tmp = tempfile.mkdtemp(prefix="vantrel-e2e-run-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.http = self.start("http.server", [sys.executable, "-u", "-m", "http.server",
                                               "--bind", "127.0.0.1", "--directory", self.data,
                                               "0"])
        self.http_port = int(self.http.wait_line(
            r"Serving HTTP on 127\.0\.0\.1 port (\d+) .*").group(1))
        env = dict(os.environ, HOME=os.path.join(self.tmp, "home"))
        self.gateway = self.start("vantrel", [GATEWAY], env=env)
        self.gw_port = int(self.gateway.wait_line(r"Listening on 127\.0\.0\.1:(\d+)").group(1))

    def tearDown(self):
        for fn in reversed(self.cleanups):
            fn()
        for p in reversed(self.procs):
            if p.p.poll() is None:
                p.p.kill()
                p.p.wait()
            p.close_pipes()

    def start(self, name, args, env=None):
        p = Proc(name, args, env=env)
        self.procs.append(p)
        return p

    def start_bridge(self, target_port):
        b = self.start("vantrel-bridge", [BRIDGE, "--listen", "127.0.0.1:0",
                                          "--target", "127.0.0.1:%d" % target_port])
        m = b.wait_line(r"Listening on 127\.0\.0\.1:(\d+) \(UDP\), forwarding to "
                        r"127\.0\.0\.1:%d \(TCP\)" % target_port)
        return b, int(m.group(1))

    def curl(self, udp_port, out, extra=()):
        return subprocess.Popen(
            ["curl", "-sS", "--fail", "--socks5-hostname", "127.0.0.1:%d" % self.gw_port,
             "-o", out, *extra, "http://127.0.0.1:%d/big.bin" % udp_port],
            stderr=subprocess.PIPE, text=True)

    def assert_bridge_stops_cleanly(self, bridge, sig=signal.SIGTERM):
        rc = bridge.stop(sig)
        self.assertEqual(rc, 0, bridge.dump())
        lines = bridge.lines()
        received = "Received %s, shutting down" % sig.name
        self.assertIn(received, lines)
        # After the signal: only relays being closed (two lines each), then the last line.
        after = lines[lines.index(received) + 1:]
        self.assertEqual(after[-1], "Stopped")
        self.assertEqual(after[:-1], ["UDP connection closed", "TCP connection closed"] *
                         ((len(after) - 1) // 2))


class DownloadTest(Rig):
    def test_one_download_is_intact(self):
        bridge, udp = self.start_bridge(self.http_port)
        out = os.path.join(self.tmp, "one.bin")
        c = self.curl(udp, out)
        _, err = c.communicate(timeout=120)
        self.assertEqual(c.returncode, 0, err + self.gateway.dump() + bridge.dump())
        self.assertEqual(sha256_file(out), self.big_sha)
        self.gateway.wait_line(r"Connected to: 127\.0\.0\.1:%d \(UDP\)" % udp)
        bridge.wait_line(r"Accept session from: 127\.0\.0\.1:\d+")
        bridge.wait_line(r"Connected to: 127\.0\.0\.1:%d \(TCP\)" % self.http_port)
        # http.server ends the response by closing; the bridge's relay follows.
        bridge.wait_line(r"TCP connection closed")
        self.assertEqual(bridge.lines()[-2:], ["UDP connection closed", "TCP connection closed"])
        self.assert_bridge_stops_cleanly(bridge)

    def test_twenty_parallel_downloads_are_intact(self):
        bridge, udp = self.start_bridge(self.http_port)
        outs = [os.path.join(self.tmp, "p%02d.bin" % i) for i in range(20)]
        curls = [self.curl(udp, o) for o in outs]
        deadline = time.monotonic() + 240
        for c, o in zip(curls, outs):
            _, err = c.communicate(timeout=max(1, deadline - time.monotonic()))
            self.assertEqual(c.returncode, 0, o + ": " + err)
            self.assertEqual(os.path.getsize(o), BIG_SIZE, o)
            self.assertEqual(sha256_file(o), self.big_sha, o)
        self.assert_bridge_stops_cleanly(bridge)


class EchoTest(Rig):
    def test_upload_comes_back_intact(self):
        echo = EchoServer()
        self.cleanups.append(echo.close)
        bridge, udp = self.start_bridge(echo.port)
        payload = os.urandom(8 * 1024 * 1024)
        s = socks5_connect(self.gw_port, "127.0.0.1", udp)
        got = bytearray()

        def receive():
            while len(got) < len(payload):
                b = s.recv(1 << 20)
                if not b:
                    return
                got.extend(b)

        r = threading.Thread(target=receive)
        r.start()
        s.sendall(payload)
        r.join(120)
        s.close()
        self.assertFalse(r.is_alive(), "echo did not come back within 120 s")
        self.assertEqual(len(got), len(payload))
        self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(payload).digest())
        self.assert_bridge_stops_cleanly(bridge, signal.SIGINT)

    def test_refused_target_is_logged_and_the_bridge_keeps_serving(self):
        port = free_tcp_port()  # nothing listens there yet
        bridge, udp = self.start_bridge(port)
        s = socks5_connect(self.gw_port, "127.0.0.1", udp, timeout=3)
        s.sendall(b"ping")
        bridge.wait_line(r"Dial target error: dial tcp 127\.0\.0\.1:%d: connect: "
                         r"Connection refused" % port)
        # KCP has no way to tell the gateway; its client gives up on its own.
        with self.assertRaises(socket.timeout):
            s.recv(1)
        s.close()
        self.gateway.wait_line("TCP connection closed")

        echo = EchoServer(port)
        self.cleanups.append(echo.close)
        s = socks5_connect(self.gw_port, "127.0.0.1", udp)
        s.sendall(b"hello over kcp")
        got = b""
        while len(got) < 14:
            b = s.recv(64)
            self.assertTrue(b)
            got += b
        s.close()
        self.assertEqual(got, b"hello over kcp")
        self.assert_bridge_stops_cleanly(bridge)


class StopTest(Rig):
    def test_stopping_the_bridge_mid_transfer_ends_the_client_without_a_hang(self):
        bridge, udp = self.start_bridge(self.http_port)
        out = os.path.join(self.tmp, "partial.bin")
        # A slow download, so that it is surely under way; curl gives up after 3 s without data.
        c = self.curl(udp, out, ["--limit-rate", "2M", "--speed-time", "3",
                                 "--speed-limit", "1"])
        deadline = time.monotonic() + 30
        while (not os.path.exists(out) or os.path.getsize(out) < (1 << 20)):
            self.assertLess(time.monotonic(), deadline, "download did not start")
            self.assertIsNone(c.poll(), c.stderr.read() if c.poll() is not None else "")
            time.sleep(0.05)
        mark = len(self.gateway.lines())
        t0 = time.monotonic()
        rc = bridge.stop(signal.SIGTERM, timeout=10)
        self.assertEqual(rc, 0, bridge.dump())
        self.assertLess(time.monotonic() - t0, 10)
        lines = bridge.lines()
        self.assertIn("Received SIGTERM, shutting down", lines)
        self.assertEqual(lines[-3:], ["UDP connection closed", "TCP connection closed",
                                      "Stopped"])
        c.communicate(timeout=30)
        self.assertNotEqual(c.returncode, 0)  # the file is incomplete
        self.assertLess(os.path.getsize(out), BIG_SIZE)
        self.gateway.wait_line("TCP connection closed", timeout=15, start=mark)
        after = self.gateway.lines()[mark:]
        i = after.index("TCP connection closed")
        self.assertEqual(after[i - 1:i + 1], ["UDP connection closed", "TCP connection closed"])


class CommandLineTest(unittest.TestCase):
    CASES = [
        ("bridge", [], "missing --listen HOST:PORT"),
        ("bridge", ["--listen", "127.0.0.1:7000"], "missing --target HOST:PORT"),
        ("bridge", ["--listen", "127.0.0.1:7000", "--target"],
         "--target: 1 required HOST:PORT missing"),
        ("bridge", ["--listen", "7000", "--target", "a:1"], '--listen: "7000" is not HOST:PORT'),
        ("bridge", ["--listen", ":7000", "--target", "a:0"], '--target: "a:0" has no valid port'),
        ("bridge", ["--listen", ":7000", "--target", "a:1", "--bogus"],
         "The following argument was not expected: --bogus"),
        ("gateway", ["--mtu", "9000"], '--mtu: "9000" is not a number from 50 to 1500'),
        ("gateway", ["--datashard", "10"],
         "--datashard and --parityshard go together (0 and 0: no FEC)"),
    ]

    def test_bad_arguments_give_one_line_with_status_2(self):
        for program, args, line in self.CASES:
            with self.subTest(program=program, args=args):
                path, name = program_path(program)
                r = subprocess.run([path, *args], capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "%s: %s\n" % (name, line))

    def test_help_and_version(self):
        for program in ("bridge", "gateway"):
            path, name = program_path(program)
            for flag in ("-h", "--help"):
                r = subprocess.run([path, flag], capture_output=True, text=True, timeout=20)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertIn("Usage: %s [OPTIONS]" % name, r.stdout)
            r = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 0)
            self.assertRegex(r.stdout, r"^%s \d+\.\d+\.\d+\n$" % name)

    def test_address_in_use_fails_at_start(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
            r = subprocess.run([BRIDGE, "--listen", "127.0.0.1:%d" % port, "--target",
                                "127.0.0.1:1"], capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertIn("address already in use", r.stderr.lower())


def program_path(program):
    return (GATEWAY, "vantrel") if program == "gateway" else (BRIDGE, "vantrel-bridge")


KCP_HEADER = struct.Struct("<IBBHIIII")  # conv cmd frg wnd ts sn una len


class SettingsTest(unittest.TestCase):
    """Configuration files, key files, tuning and log format, through the real programs."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vantrel-e2e-settings-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        self.procs = []
        self.addCleanup(self.stop_all)

    def stop_all(self):
        for p in self.procs:
            p.stop(signal.SIGKILL)

    def write(self, path, text, mode=0o600):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def home_config(self, text):
        return self.write(os.path.join(self.home, ".config", "Vantrel", "vantrel.toml"), text)

    def run_program(self, program, args):
        path, _ = program_path(program)
        return subprocess.run([path, *args], capture_output=True, text=True, timeout=20,
                              env=dict(os.environ, HOME=self.home))

    def start(self, program, args):
        path, name = program_path(program)
        p = Proc(name, [path, *args], env=dict(os.environ, HOME=self.home))
        self.procs.append(p)
        return p

    def start_gateway(self, args=()):
        g = self.start("gateway", list(args))
        return g, int(g.wait_line(r"Listening on 127\.0\.0\.1:(\d+)").group(1))

    def start_bridge(self, target_port, args=()):
        b = self.start("bridge", ["--listen", "127.0.0.1:0",
                                  "--target", "127.0.0.1:%d" % target_port, *args])
        return b, int(b.wait_line(r"Listening on 127\.0\.0\.1:(\d+) \(UDP\).*").group(1))

    def test_bad_configuration_file_stops_start_up(self):
        bridge_file = os.path.join(self.tmp, "bridge.toml")
        missing = os.path.join(self.tmp, "missing.toml")
        home_file = os.path.join(self.home, ".config", "Vantrel", "vantrel.toml")
        cases = [
            ("gateway", home_file, 'keepalive = "10"\n', [],
             home_file + ":1: keepalive: must be a whole number, not a string"),
            ("gateway", home_file, "profile = 'fast'\nlisten = ':1'\n", [],
             home_file + ':2: unknown key "listen"'),
            ("bridge", bridge_file, 'listen = ":0"\ntarget = "127.0.0.1:1"\nmtu = 9000\n',
             ["--config", bridge_file],
             bridge_file + ':3: mtu: "9000" is not a number from 50 to 1500'),
            ("bridge", bridge_file, 'target = "127.0.0.1:70000"\n', ["--config", bridge_file],
             bridge_file + ':1: target: "127.0.0.1:70000" has no valid port'),
            ("bridge", bridge_file, "listen = \n", ["--config", bridge_file],
             bridge_file + ":1: "),
            ("bridge", None, None, ["--config", missing, "--listen", ":0", "--target", "a:1"],
             missing + ": cannot be read: No such file or directory"),
        ]
        for program, path, text, args, line in cases:
            with self.subTest(program=program, text=text):
                if path:
                    self.write(path, text)
                r = self.run_program(program, args)
                _, name = program_path(program)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("%s: %s" % (name, line)), r.stderr)
                # It stopped before it listened: no port file either.
                self.assertFalse(os.path.exists(os.path.join(
                    self.home, ".config", "Vantrel", "proxyport")))

    def test_key_files(self):
        key = os.path.join(self.tmp, "key")
        r = self.run_program("bridge", ["--genkey", key])
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        with open(key) as f:
            text = f.read()
        self.assertRegex(text, r"^[A-Za-z0-9+/]{43}=\n$")
        secret = text.strip()
        self.assertNotIn(secret, r.stdout)

        r = self.run_program("bridge", ["--genkey", key])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn(key, r.stderr)
        self.assertIn("already exists", r.stderr)
        with open(key) as f:
            self.assertEqual(f.read(), text, "--genkey replaced a key")

        # A good key lets both start; it shows up in no output.
        echo = EchoServer()
        self.addCleanup(echo.close)
        bridge, _ = self.start_bridge(echo.port, ["--key-file", key])
        gateway, _ = self.start_gateway(["--key-file", key])
        for p in (bridge, gateway):
            p.stop(signal.SIGKILL)
            self.assertNotIn(secret, p.dump())

        # A key others may read, or none there: one line naming the file, status 2.
        loose = self.write(os.path.join(self.tmp, "loose"), text, 0o644)
        for program, path, why in [("gateway", loose, "group or others may read or write it"),
                                   ("bridge", loose, "group or others may read or write it"),
                                   ("bridge", key + ".none", "No such file or directory")]:
            with self.subTest(program=program, path=path):
                args = ["--key-file", path]
                if program == "bridge":
                    args += ["--listen", "127.0.0.1:0", "--target", "127.0.0.1:1"]
                r = self.run_program(program, args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(path, r.stderr)
                self.assertIn(why, r.stderr)
                self.assertNotIn(secret, r.stdout + r.stderr)

    def test_tuning_reaches_the_wire(self):
        """The receive window each program advertises in its segments follows its settings."""
        cases = [
            ("gateway", [], None, 2048),
            ("gateway", ["--profile", "fast"], None, 8192),
            ("gateway", ["--profile", "fast", "--rcvwnd", "300"], None, 300),
            ("gateway", [], "rcvwnd = 555\n", 555),
            ("bridge", [], None, 2048),
            ("bridge", ["--rcvwnd", "777"], None, 777),
            ("bridge", ["--config", os.path.join(self.tmp, "b.toml")], 'profile = "fast"\n', 8192),
        ]
        echo = EchoServer()
        self.addCleanup(echo.close)
        for program, args, config, want in cases:
            with self.subTest(program=program, args=args, config=config):
                if config and program == "gateway":
                    self.home_config(config)
                elif config:
                    self.write(args[1], config)
                wnd = (self.gateway_window(args) if program == "gateway"
                       else self.bridge_window(echo.port, args))
                # The segment that advertised it may already wait in the receive queue.
                self.assertIn(wnd, (want, want - 1))
                if config and program == "gateway":
                    os.remove(os.path.join(self.home, ".config", "Vantrel", "vantrel.toml"))

    def gateway_window(self, args):
        gateway, gw_port = self.start_gateway(args)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
            peer.bind(("127.0.0.1", 0))
            peer.settimeout(10)
            s = socks5_connect(gw_port, "127.0.0.1", peer.getsockname()[1])
            s.sendall(b"x")
            data, _ = peer.recvfrom(2048)
            s.close()
        gateway.stop(signal.SIGKILL)
        return KCP_HEADER.unpack_from(data)[3]

    def bridge_window(self, target_port, args):
        bridge, port = self.start_bridge(target_port, args)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
            peer.settimeout(10)
            # A conversation's first segment: data with sequence number 0.
            peer.sendto(KCP_HEADER.pack(0x5EED, 81, 0, 128, 0, 0, 0, 1) + b"x",
                        ("127.0.0.1", port))
            data, _ = peer.recvfrom(2048)
        bridge.stop(signal.SIGKILL)
        conv, _, _, wnd = KCP_HEADER.unpack_from(data)[:4]
        self.assertEqual(conv, 0x5EED)
        return wnd

    def test_json_log_lines(self):
        self.home_config('log-format = "json"\n')
        gateway, port = self.start_gateway_json()
        bridge = self.start("bridge", ["--listen", "127.0.0.1:0", "--target", "127.0.0.1:1",
                                       "--log-format", "json"])
        first = json.loads(bridge.wait_line(r"\{.*\}").group(0))
        self.assertRegex(first["msg"], r"^Listening on 127\.0\.0\.1:\d+ \(UDP\), "
                                       r"forwarding to 127\.0\.0\.1:1 \(TCP\)$")
        self.assertRegex(first["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        # One line per event, whole, as the text format has it.
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        accept = json.loads(gateway.wait_line(r'\{.*"msg":"Accept connection from: .*\}')
                            .group(0))
        self.assertRegex(accept["msg"], r"^Accept connection from: 127\.0\.0\.1:\d+$")

    def start_gateway_json(self):
        g = self.start("gateway", [])
        # Ports taken by other programs come first, one "Failed on listening" line each.
        m = g.wait_line(r'\{.*"msg":"Listening on .*\}')
        line = json.loads(m.group(0))
        port = re.fullmatch(r"Listening on 127\.0\.0\.1:(\d+)", line["msg"])
        self.assertTrue(port, line)
        return g, int(port.group(1))


class StatsTest(Rig):
    """The stats file, the SIGUSR1 report and the metrics endpoint show the same counters, and
    the same datagrams dropped at the bridge's gate."""

    def test_three_views_agree(self):
        echo = EchoServer()
        self.cleanups.append(echo.close)
        csv_path = os.path.join(self.tmp, "stats.csv")
        # No keepalives on either side: once the transfer is over, nothing moves the counters.
        b = self.start("vantrel-bridge", [
            BRIDGE, "--listen", "127.0.0.1:0", "--target", "127.0.0.1:%d" % echo.port,
            "--keepalive", "0", "--stats-interval", "1", "--stats-file", csv_path,
            "--metrics", "127.0.0.1:0"])
        metrics_port = int(b.wait_line(r"Metrics on http://127\.0\.0\.1:(\d+)/metrics").group(1))
        udp_port = int(b.wait_line(r"Listening on 127\.0\.0\.1:(\d+) .*").group(1))
        # Two stray datagrams that open nothing: dropped at the gate and counted.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stray:
            for _ in range(2):
                stray.sendto(b"\xee" * 30, ("127.0.0.1", udp_port))
        env = dict(os.environ, HOME=os.path.join(self.tmp, "home2"))
        g = self.start("vantrel", [GATEWAY, "--keepalive", "0"], env=env)
        gw_port = int(g.wait_line(r"Listening on 127\.0\.0\.1:(\d+)").group(1))
        payload = os.urandom(200000)
        with socks5_connect(gw_port, "127.0.0.1", udp_port) as s:
            s.sendall(payload)
            got = b""
            while len(got) < len(payload):
                chunk = s.recv(65536)
                self.assertTrue(chunk, "the echo ended early")
                got += chunk
        self.assertEqual(got, payload)
        time.sleep(1.5)  # the last acknowledgements cross; then nothing moves

        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port,
                                    timeout=10) as r:
            prom = dict(line.split(" ", 1) for line in r.read().decode().splitlines()
                        if line and not line.startswith("#"))
        start = len(b.err)
        b.p.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any(
                l.startswith("Counters:") for l in b.err[start:]):
            time.sleep(0.05)
        report = [l for l in b.err[start:] if l.startswith("Counters:")]
        self.assertTrue(report, b.dump())
        usr1 = dict(kv.split("=") for kv in report[0].split()[1:])
        drops = [l for l in b.err[start:] if l.startswith("Dropped datagrams:")]
        self.assertTrue(drops, b.dump())
        usr1_dropped = dict(kv.split("=") for kv in drops[0].split()[2:])
        self.assertIn("Sessions: 1 open", b.err[start:])
        time.sleep(1.2)  # one more row after the report
        with open(csv_path) as f:
            rows = [line.rstrip("\n").split(",") for line in f]
        header, last = rows[0], rows[-1]
        self.assertEqual([r for r in rows[1:] if r == header], [], "the header is written once")
        csv = dict(zip(header, last))

        self.assertEqual(len(usr1), 24)
        self.assertGreaterEqual(int(usr1["BytesSent"]), len(payload))
        for name, value in usr1.items():
            snake = re.sub(r"(?<=[a-z])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", name).lower()
            metric = "vantrel_" + snake + ("" if name in ("CurrEstab", "MaxConn") else "_total")
            self.assertEqual(csv[name], value, name)
            self.assertEqual(prom[metric], value, name)
        self.assertEqual(csv["Sessions"], "1")
        self.assertEqual(prom["vantrel_sessions"], "1")

        self.assertEqual(usr1_dropped["NotOpening"], "2")
        self.assertEqual(len(usr1_dropped), 8)
        for name, value in usr1_dropped.items():
            reason = re.sub(r"(?<=[a-z])(?=[A-Z])", "_", name).lower()
            self.assertEqual(csv["Dropped" + name], value, name)
            self.assertEqual(prom['vantrel_listener_dropped_total{reason="%s"}' % reason], value,
                             name)


# A SOCKS5 CONNECT to an IPv4 address, run inside a network namespace: prints the reply code,
# then on success the first line the service answers to an HTTP request.
SOCKS_CONNECT_IN_NS = r"""
import socket, sys
gw, host, port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
with socket.create_connection(("127.0.0.1", gw), timeout=15) as s:
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + port.to_bytes(2, "big"))
    reply = b""
    while len(reply) < 10:
        b = s.recv(10 - len(reply))
        assert b, "gateway closed during CONNECT"
        reply += b
    print(reply[1])
    if reply[1] == 0:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        print(s.makefile("rb").readline().decode().rstrip())
"""


class ExitHostTest(unittest.TestCase):
    """An exit whose host has an ordinary public address, with a service listening on it: the
    exit refuses to dial it unless --allow says so. Everything runs in a network namespace the
    test makes (the address sits on its loopback interface, so no traffic leaves it) and removes.
    Skips without root or `ip netns`."""

    ADDRESS = "45.45.45.45"

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("a network namespace needs root")
        if shutil.which("ip") is None:
            self.skipTest("no ip command (Debian package iproute2)")
        self.ns = "vantrel-e2e-exit-%d" % os.getpid()
        r = subprocess.run(["ip", "netns", "add", self.ns], capture_output=True, text=True,
                           timeout=20)
        if r.returncode != 0:
            self.skipTest("cannot make a network namespace: " + r.stderr.strip())
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns], timeout=20)
        for args in (["link", "set", "lo", "up"],
                     ["addr", "add", self.ADDRESS + "/32", "dev", "lo"]):
            subprocess.run(["ip", "-n", self.ns, *args], check=True, capture_output=True,
                           timeout=20)
        self.tmp = tempfile.mkdtemp(prefix="vantrel-e2e-exit-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.procs = []
        self.addCleanup(self.stop_all)  # before the namespace goes
        self.key = os.path.join(self.tmp, "key")
        subprocess.run([BRIDGE, "--genkey", self.key], check=True, capture_output=True,
                       timeout=20)
        http = self.start("http.server", [sys.executable, "-u", "-m", "http.server", "--bind",
                                          self.ADDRESS, "--directory", self.tmp, "0"])
        self.port = int(http.wait_line(
            r"Serving HTTP on 45\.45\.45\.45 port (\d+) .*").group(1))

    def stop_all(self):
        for p in reversed(self.procs):
            p.stop(signal.SIGKILL)

    def inside(self, args):
        return ["ip", "netns", "exec", self.ns, *args]

    def start(self, name, args, env=None):
        p = Proc(name, self.inside(args), env=env)
        self.procs.append(p)
        return p

    def exit_and_gateway(self, rules):
        """An exit with these rules and a gateway through it; the exit and the gateway's port."""
        bridge = self.start("vantrel-bridge", [BRIDGE, "--exit", "--listen", "127.0.0.1:0",
                                               "--key-file", self.key, *rules])
        bridge_port = int(bridge.wait_line(r"Listening on 127\.0\.0\.1:(\d+) .*").group(1))
        gateway = self.start("vantrel", [GATEWAY, "--via", "127.0.0.1:%d" % bridge_port,
                                         "--key-file", self.key],
                             env=dict(os.environ, HOME=os.path.join(self.tmp, "home")))
        return bridge, int(gateway.wait_line(r"Listening on 127\.0\.0\.1:(\d+)").group(1))

    def connect(self, gateway_port):
        r = subprocess.run(self.inside([sys.executable, "-c", SOCKS_CONNECT_IN_NS,
                                        str(gateway_port), self.ADDRESS, str(self.port)]),
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines()

    def test_the_hosts_own_address_is_refused_unless_allowed(self):
        bridge, gateway_port = self.exit_and_gateway([])
        self.assertEqual(self.connect(gateway_port), ["2"])  # not allowed by ruleset
        where = r"45\.45\.45\.45:%d" % self.port
        bridge.wait_line(r"Refused destination %s: dial tcp %s: 45\.45\.45\.45 is an address "
                         r"of this host" % (where, where))

        _, gateway_port = self.exit_and_gateway(["--allow", self.ADDRESS + "/32"])
        self.assertEqual(self.connect(gateway_port), ["0", "HTTP/1.0 200 OK"])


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
