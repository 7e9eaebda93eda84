#!/usr/bin/env python3
"""The tools people already use, through the gateway's HTTP proxy in tunnel mode: curl (a plain
request and CONNECT, and several URLs on one kept connection), git cloning over HTTP, headless
Chromium with an HTTP proxy and with the gateway's PAC file. vantrel --via -> vantrel-bridge --exit --allow 127.0.0.1/32, both keyed, and
Python's web server, all on loopback.

A test whose tool is not installed skips with a message (Debian packages curl, git, chromium).

usage: http_proxy_e2e.py --gateway PATH --bridge PATH [unittest arguments]
"""
import argparse
import hashlib
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import ProcsTestCase  # noqa: E402

GATEWAY = None
BRIDGE = None
CURL = shutil.which("curl")
GIT = shutil.which("git")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
FILE_SIZE = 4 * 1024 * 1024


def loopback_name():
    """This machine's name when it resolves to 127.0.0.1: loopback that Chromium does not know
    as such. Chromium sends localhost and loopback addresses straight whatever a PAC file says,
    so only such a name shows that a page went through the proxy the PAC file names."""
    name = socket.gethostname()
    try:
        addr = socket.gethostbyname(name)
    except OSError:
        return None
    if addr != "127.0.0.1" or name == "localhost" or name.endswith(".localhost"):
        return None
    return name


class Site:
    """An HTTP server on 127.0.0.1 over a folder, recording the paths it served."""

    def __init__(self, root):
        self.served = []
        site = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=root, **kw)

            def log_message(self, fmt, *args):
                site.served.append(self.path)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class HttpProxyTest(ProcsTestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vantrel-http-proxy-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "www")
        os.makedirs(self.root)
        self.data = os.urandom(FILE_SIZE)
        with open(os.path.join(self.root, "file.bin"), "wb") as f:
            f.write(self.data)
        with open(os.path.join(self.root, "index.html"), "w") as f:
            f.write("<!doctype html><html><head><title>not loaded</title></head><body>"
                    "<p>Hello through the HTTP proxy</p><script>"
                    "document.title = 'rendered ' + (1 + 1);</script></body></html>\n")
        self.site = Site(self.root)
        self.addCleanup(self.site.close)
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
        self.proxy = f"http://127.0.0.1:{self.gw_port}"
        # The tools must reach the gateway only as they are told to, not through the caller's.
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}

    def run_tool(self, args, timeout=120):
        out = subprocess.run(args, capture_output=True, env=self.env, timeout=timeout)
        self.assertEqual(out.returncode, 0, "%s failed:\n%s\ngateway:\n%s" % (
            args[0], out.stderr.decode(errors="replace"), self.gateway.dump()))
        return out

    def url(self, path, host="127.0.0.1"):
        return f"http://{host}:{self.site.port}/{path}"

    def test_curl_plain_request_and_connect(self):
        if CURL is None:
            self.skipTest("curl is not installed")
        want = hashlib.sha256(self.data).hexdigest()
        for extra, how in (([], "forwarded"), (["-p"], "CONNECT")):
            with self.subTest(how):
                out = self.run_tool([CURL, "-sS", "--max-time", "60", *extra, "-x", self.proxy,
                                     self.url("file.bin")])
                self.assertEqual(len(out.stdout), FILE_SIZE)
                self.assertEqual(hashlib.sha256(out.stdout).hexdigest(), want)
                print(f"curl {how}: {len(out.stdout)} bytes, sha256 {want[:16]}...",
                      file=sys.stderr)
        lines = self.gateway.lines()
        self.assertEqual(sum(l.startswith(f"Connected to: 127.0.0.1:{self.site.port} via ")
                             for l in lines), 2, "\n".join(lines))

    def test_curl_reuses_one_connection_for_several_urls(self):
        if CURL is None:
            self.skipTest("curl is not installed")
        small = os.urandom(100 * 1000)
        for name, data in (("empty.txt", b""), ("small.bin", small)):
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(data)
        with open(os.path.join(self.root, "index.html"), "rb") as f:
            index = f.read()
        # Python's server answers in HTTP/1.0, after which curl asks in HTTP/1.0 for keep-alive.
        pages = (("file.bin", self.data), ("empty.txt", b""), ("index.html", index),
                 ("small.bin", small), ("file.bin", self.data))
        args = [CURL, "-v", "-sS", "--max-time", "60", "-x", self.proxy]
        for i, (name, _) in enumerate(pages):
            args += [self.url(name), "-o", os.path.join(self.tmp, f"out{i}")]
        out = self.run_tool(args)
        for i, (name, data) in enumerate(pages):
            with open(os.path.join(self.tmp, f"out{i}"), "rb") as f:
                self.assertEqual(f.read(), data, f"{name} came altered")
        verbose = out.stderr.decode(errors="replace").splitlines()
        reuse = [l for l in verbose if l.startswith("* Re-using existing connection")
                 or l.startswith("* Connection #") or l.startswith("* Connected to")]
        print("\n".join(reuse), file=sys.stderr)
        self.assertEqual(sum(l.startswith("* Connected to") for l in verbose), 1,
                         "\n".join(verbose))
        self.assertEqual(sum(l.startswith("* Re-using existing connection #0") for l in verbose), 4,
                         "\n".join(verbose))
        self.assertEqual(sum(l.startswith("* Connection #0 to host 127.0.0.1 left intact")
                             for l in verbose), 5, "\n".join(verbose))
        # One client connection, a stream (and a dial at the exit) per request.
        self.gateway.wait_line(r"TCP connection closed")
        lines = self.gateway.lines()
        self.assertEqual(sum(l.startswith("Accept connection from: ") for l in lines), 1,
                         "\n".join(lines))
        self.assertEqual(sum(l.startswith(f"Connected to: 127.0.0.1:{self.site.port} via ")
                             for l in lines), 5, "\n".join(lines))

    def test_git_clone_over_http(self):
        if GIT is None:
            self.skipTest("git is not installed")
        work = os.path.join(self.tmp, "work")
        git = [GIT, "-c", "user.name=t", "-c", "user.email=t@example.org",
               "-c", "init.defaultBranch=main"]
        self.run_tool(git + ["init", "-q", work])
        for i in range(20):
            with open(os.path.join(work, f"f{i}.txt"), "w") as f:
                f.write(f"file {i}\n" * (i + 1) * 100)
        self.run_tool(git + ["-C", work, "add", "."])
        self.run_tool(git + ["-C", work, "commit", "-q", "-m", "files"])
        # The "dumb" protocol: a bare repository served as plain files.
        bare = os.path.join(self.root, "repo.git")
        self.run_tool(git + ["clone", "-q", "--bare", work, bare])
        self.run_tool(git + ["-C", bare, "update-server-info"])
        clone = os.path.join(self.tmp, "clone")
        self.run_tool(git + ["-c", f"http.proxy={self.proxy}", "clone", "-q",
                             self.url("repo.git"), clone])
        head = self.run_tool([GIT, "-C", clone, "log", "--format=%s"]).stdout.decode()
        self.assertEqual(head.strip(), "files")
        with open(os.path.join(clone, "f19.txt")) as f:
            self.assertEqual(f.read(), "file 19\n" * 2000)
        self.assertIn("/repo.git/info/refs?service=git-upload-pack", self.site.served)
        print(f"git clone: {len(self.site.served)} requests through the proxy", file=sys.stderr)

    def chromium(self, proxy_flags, url, timeout=90):
        profile = tempfile.mkdtemp(dir=self.tmp)
        t0 = time.monotonic()
        out = subprocess.run([
            CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            # Its own requests to its vendor's hosts would go through the proxy too.
            "--disable-background-networking", "--disable-component-update",
            "--disable-dev-shm-usage", f"--user-data-dir={profile}", *proxy_flags,
            "--virtual-time-budget=10000", "--dump-dom", url],
            capture_output=True, text=True, timeout=timeout, env=self.env)
        return out.stdout, out.stderr, time.monotonic() - t0

    def test_chromium_with_the_http_proxy(self):
        if CHROMIUM is None:
            self.skipTest("Chromium is not installed")
        dom, err, took = self.chromium([f"--proxy-server={self.proxy}",
                                        "--proxy-bypass-list=<-loopback>"],
                                       self.url("index.html"))
        self.assertIn("<title>rendered 2</title>", dom, f"DOM:\n{dom}\nstderr:\n{err}")
        self.assertIn("Hello through the HTTP proxy", dom)
        self.gateway.wait_line(rf"Connected to: 127\.0\.0\.1:{self.site.port} via .*")
        print(f"chromium, HTTP proxy: rendered in {took:.1f} s", file=sys.stderr)

    def test_chromium_with_the_pac_file(self):
        if CHROMIUM is None:
            self.skipTest("Chromium is not installed")
        host = loopback_name()
        if host is None:
            self.skipTest("no name of this machine but localhost resolves to 127.0.0.1")
        dom, err, took = self.chromium([f"--proxy-pac-url={self.proxy}/proxy.pac"],
                                       self.url("index.html", host))
        self.assertIn("<title>rendered 2</title>", dom, f"DOM:\n{dom}\nstderr:\n{err}")
        self.gateway.wait_line(r"Sent the PAC file")
        self.gateway.wait_line(rf"Connected to: {host}:{self.site.port} via .*")
        print(f"chromium, PAC file: rendered in {took:.1f} s", file=sys.stderr)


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
