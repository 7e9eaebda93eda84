#!/usr/bin/env python3
"""A web page with many small sub-resources, written into --dir and served over HTTP/1.1.

The page (/index.html) links --css stylesheets, --scripts scripts and --images PNG images of a few
KB to a few tens of KB each (seeded: the same --seed gives the same bytes). Each resource proves on
arrival that it came whole, so that a load that "finishes" with damaged bytes does not pass as a
fast load:
  - a script carries a random string and its checksum, and counts itself only if they agree;
  - a stylesheet sets the width of its own marker element, which only its last rule does;
  - an image is a PNG of random pixels whose checksum the page holds; the page draws each image
    into a canvas and compares (a decoder shows what it could of a damaged image).
When the load event fires, a script in the page writes into #result the time from the start of the
navigation to that event (the navigation timing entry's loadEventStart, which the browser stamps
from its own monotonic clock) and how many resources passed their check, e.g.
  <pre id="result">load_ms=1234.5 ok=36 of=36</pre>
so the result travels in the DOM that `chromium --dump-dom` prints.

Responses carry Content-Length and Cache-Control: no-store; connections are kept alive (HTTP/1.1),
one thread per connection, with TCP_NODELAY. Runs until stopped, or for --max-seconds.
"""
import argparse, base64, http.server, os, random, socketserver, struct, threading, zlib

ap = argparse.ArgumentParser()
ap.add_argument("--dir", required=True)
ap.add_argument("--port", type=int, default=8080)
ap.add_argument("--bind", default="0.0.0.0")
ap.add_argument("--css", type=int, default=4)
ap.add_argument("--scripts", type=int, default=12)
ap.add_argument("--images", type=int, default=20)
ap.add_argument("--seed", type=int, default=11)
ap.add_argument("--max-seconds", type=float, default=7200)
a = ap.parse_args()
rnd = random.Random(a.seed)


def png(width, height):
    """An RGB PNG of random pixels (incompressible, so the file is about 3 * width * height bytes)
    and the checksum of its pixels' RGB values in order, as the page recomputes it."""
    def chunk(kind, data):
        crc = zlib.crc32(kind + data)
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)
    rows = [rnd.randbytes(3 * width) for _ in range(height)]
    raw = b"".join(b"\0" + r for r in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6))
            + chunk(b"IEND", b""))
    return data, bytehash(b"".join(rows))


def padding(n):
    return base64.b64encode(rnd.randbytes(n * 3 // 4)).decode()


# The checksum the page recomputes: a multiplicative hash modulo 2^31 - 1, small enough that
# JavaScript's doubles compute it exactly.
def bytehash(values):
    h = 7
    for v in values:
        h = (h * 31 + v) % 2147483647
    return h


def strhash(s):
    return bytehash(ord(c) for c in s)


files = {}
for i in range(a.css):
    # The padding rules come first; the marker rule that the page checks is the last one.
    rules = "".join(f".p{i}x{j}{{background:url(#{padding(40)})}}\n"
                    for j in range(rnd.randint(30, 250)))
    files[f"/s{i}.css"] = (rules + f"#m{i}{{width:{i + 1}px}}\n").encode()
for i in range(a.scripts):
    s = padding(rnd.randint(3_000, 40_000))
    files[f"/j{i}.js"] = (
        f'(function(){{var s="{s}",h=7;'
        f'for(var k=0;k<s.length;k++)h=(h*31+s.charCodeAt(k))%2147483647;'
        f'if(h==={strhash(s)})window.__scripts=(window.__scripts||0)+1;}})();\n').encode()
pixels = []
for i in range(a.images):
    files[f"/i{i}.png"], h = png(rnd.randint(24, 100), rnd.randint(20, 80))
    pixels.append(h)

head = "".join(f'<link rel="stylesheet" href="/s{i}.css">\n' for i in range(a.css))
body = "".join(f'<div id="m{i}" style="height:1px"></div>\n' for i in range(a.css))
body += "".join(f'<img src="/i{i}.png" alt="" data-h="{h}">\n' for i, h in enumerate(pixels))
body += "".join(f'<script src="/j{i}.js"></script>\n' for i in range(a.scripts))
files["/index.html"] = f"""<!doctype html>
<html><head><meta charset="utf-8"><title>linklab page</title>
{head}</head><body>
<h1>A page of {len(files)} resources</h1>
{body}<pre id="result">pending</pre>
<script>
addEventListener("load", function () {{
  var nav = performance.getEntriesByType("navigation")[0], ok = 0;
  for (var i = 0; i < {a.css}; i++)
    if (getComputedStyle(document.getElementById("m" + i)).width === (i + 1) + "px") ok++;
  // An image's header alone gives it a size, so its pixels are compared, read back via a canvas.
  var imgs = document.images, c = document.createElement("canvas"), g = c.getContext("2d");
  for (var i = 0; i < imgs.length; i++) {{
    var im = imgs[i];
    if (!im.complete || !im.naturalWidth) continue;
    c.width = im.naturalWidth; c.height = im.naturalHeight;
    g.drawImage(im, 0, 0);
    var px = g.getImageData(0, 0, c.width, c.height).data, h = 7;
    for (var k = 0; k < px.length; k++) if ((k & 3) !== 3) h = (h * 31 + px[k]) % 2147483647;
    if (String(h) === im.dataset.h) ok++;
  }}
  ok += window.__scripts || 0;
  document.getElementById("result").textContent =
    "load_ms=" + nav.loadEventStart.toFixed(1) + " ok=" + ok + " of={len(files)}";
}});
</script>
</body></html>
""".encode()

os.makedirs(a.dir, exist_ok=True)
for name, data in files.items():
    with open(os.path.join(a.dir, name.lstrip("/")), "wb") as f:
        f.write(data)
sizes = sorted(len(v) for k, v in files.items() if k != "/index.html")
print(f"page_server: {len(sizes)} resources, {sizes[0]}-{sizes[-1]} bytes, {sum(sizes)} in all",
      flush=True)


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The headers and the body go out in separate writes; under Nagle the body's last segment
    # would wait for the client's (delayed) ACK of the headers, a stall that web servers avoid
    # and that would fall on the unproxied row alone (a tunnel's exit is the server's near peer).
    disable_nagle_algorithm = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=a.dir, **kwargs)

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server((a.bind, a.port), Handler)
stopper = threading.Timer(a.max_seconds, server.shutdown)
stopper.daemon = True
stopper.start()
server.serve_forever()
