#!/usr/bin/env python3
"""A real browser through tunnel mode: headless Chromium -> vantrel --via -> vantrel-bridge --exit
-> two local web servers, all on loopback and sealed under a fresh key.

The page comes from one server and its image and script from the other, named by another host
name (localhost), so every sub-resource takes its own CONNECT through the tunnel. The page sets
its title from what loaded; the test reads the rendered DOM. A page on a port where nothing
listens must end in Chromium's own proxy error, not a hang.

Skips (exit status 0 with a message) where Chromium is not installed.

usage: browser_e2e.py --gateway PATH --bridge PATH
"""
import argparse
import http.server
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import ProcsTestCase, free_tcp_port  # noqa: E402

GATEWAY = None
BRIDGE = None
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def png(width, height):
    """A valid RGB PNG of the given size, all one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + b"\x10\x80\xf0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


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


class BrowserTest(ProcsTestCase):
    def setUp(self):
        if CHROMIUM is None:
            self.skipTest("Chromium is not installed (Debian package chromium)")
        self.tmp = tempfile.mkdtemp(prefix="vantrel-browser-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        root = os.path.join(self.tmp, "www")
        os.makedirs(root)
        self.pages = Site(root)
        self.assets = Site(root)
        self.addCleanup(self.pages.close)
        self.addCleanup(self.assets.close)
        with open(os.path.join(root, "pixel.png"), "wb") as f:
            f.write(png(7, 3))
        with open(os.path.join(root, "app.js"), "w") as f:
            f.write("window.appRan = true;\n")
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write(f"""<!doctype html>
<html><head><title>not loaded</title>
<script src="http://localhost:{self.assets.port}/app.js"></script></head>
<body><p id="greeting">Hello through the tunnel</p>
<img id="pixel" src="http://localhost:{self.assets.port}/pixel.png">
<script>
window.addEventListener("load", () => {{
  const img = document.getElementById("pixel");
  document.title = "loaded " + img.naturalWidth + "x" + img.naturalHeight +
                   (window.appRan ? " with app" : " without app");
}});
</script></body></html>
""")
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

    def chromium(self, url, timeout=90):
        """The DOM Chromium renders for `url` through the gateway, what it said on standard error
        (where a failed load is reported), and the time it took."""
        profile = tempfile.mkdtemp(dir=self.tmp)
        t0 = time.monotonic()
        out = subprocess.run([
            CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-dev-shm-usage", f"--user-data-dir={profile}",
            f"--proxy-server=socks5://127.0.0.1:{self.gw_port}",
            # Chromium sends loopback straight by default; here it must take the proxy too.
            "--proxy-bypass-list=<-loopback>",
            "--virtual-time-budget=10000", "--dump-dom", url],
            capture_output=True, text=True, timeout=timeout)
        return out.stdout, out.stderr, time.monotonic() - t0

    def test_page_with_subresources_from_another_host_renders(self):
        dom, _, took = self.chromium(f"http://127.0.0.1:{self.pages.port}/index.html")
        self.assertIn("<title>loaded 7x3 with app</title>", dom,
                      f"DOM:\n{dom}\ngateway:\n{self.gateway.dump()}")
        self.assertIn("Hello through the tunnel", dom)
        self.assertIn("/index.html", self.pages.served)
        self.assertIn("/pixel.png", self.assets.served)
        self.assertIn("/app.js", self.assets.served)
        # Each connection went through the tunnel: the gateway names the destination per CONNECT.
        lines = self.gateway.lines()
        self.assertTrue(any(l.startswith(f"Connected to: 127.0.0.1:{self.pages.port} via ")
                            for l in lines), "\n".join(lines))
        self.assertTrue(any(l.startswith(f"Connected to: localhost:{self.assets.port} via ")
                            for l in lines), "\n".join(lines))
        print(f"page rendered through the tunnel in {took:.1f} s", file=sys.stderr)

    def test_unreachable_destination_gives_a_proxy_error_not_a_hang(self):
        port = free_tcp_port()
        dom, err, took = self.chromium(f"http://127.0.0.1:{port}/", timeout=60)
        self.assertNotIn("loaded", dom)
        # Chromium's own error for a SOCKS5 reply that is not success.
        self.assertIn("Page load failed: net::ERR_SOCKS_CONNECTION_FAILED", err)
        self.assertLess(took, 30)
        self.gateway.wait_line(rf"Connection error:  127\.0\.0\.1:{port}: connection refused.*")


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
