"""A large download through a SOCKS5 proxy, for bench/linklab/hop.sh: its digest, its rate and
the longest wait between two reads.

  hop_download.py serve PORT --size BYTES [--seed N]
  hop_download.py fetch TARGET_HOST TARGET_PORT --proxy PORT --size BYTES [--seed N]

serve  on every connection, SIZE bytes of a seeded pseudo-random stream, then the end; one
       connection at a time; runs until killed
fetch  reads the stream to its end through the proxy; prints one JSON line: bytes, sha256 of
       what came, whether it equals the digest of the seeded stream ("intact"), seconds from the
       first byte to the end, MBps (10^6 B/s), the longest gap between two reads in ms with the
       byte offset it ended at, and every gap over 50 ms as [wall-clock time it began, ms]
Standard library only.
"""
import argparse
import hashlib
import json
import os
import random
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from socks import socks_connect  # noqa: E402

CHUNK = 1 << 16


def stream(size, seed):
    """The seeded stream in chunks: a reordered or repeated chunk changes the digest."""
    rng = random.Random(seed)
    left = size
    while left > 0:
        n = min(CHUNK, left)
        yield rng.randbytes(n)
        left -= n


def serve(args):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("0.0.0.0", args.port))
    ls.listen(8)
    while True:
        c, _ = ls.accept()
        try:
            for piece in stream(args.size, args.seed):
                c.sendall(piece)
            c.shutdown(socket.SHUT_WR)
            c.settimeout(30)
            while c.recv(4096):
                pass
        except OSError:
            pass
        finally:
            c.close()


def fetch(args):
    s = socks_connect(args.proxy, args.host, args.port, timeout=30)
    s.settimeout(120)
    h = hashlib.sha256()
    got = 0
    first = last = None
    gap, gap_at = 0.0, 0
    gaps = []
    while True:
        data = s.recv(1 << 20)
        now = time.monotonic()
        if not data:
            break
        if first is None:
            first = now
        else:
            if now - last > gap:
                gap, gap_at = now - last, got
            if now - last > 0.05:
                gaps.append([round(time.time() - (now - last), 3), round((now - last) * 1000, 1)])
        last = now
        got += len(data)
        h.update(data)
    s.close()
    want = hashlib.sha256()
    for piece in stream(args.size, args.seed):
        want.update(piece)
    seconds = (last - first) if first is not None else 0.0
    print(json.dumps({
        "bytes": got,
        "sha256": h.hexdigest(),
        "intact": got == args.size and h.digest() == want.digest(),
        "seconds": round(seconds, 2),
        "MBps": round(got / seconds / 1e6, 3) if seconds > 0 else 0,
        "longest_gap_ms": round(gap * 1000, 1),
        "gap_ended_at": gap_at,
        "gaps": gaps,
    }), flush=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    sv = sub.add_parser("serve")
    sv.add_argument("port", type=int)
    sv.add_argument("--size", type=int, required=True)
    sv.add_argument("--seed", type=int, default=1)
    fe = sub.add_parser("fetch")
    fe.add_argument("host")
    fe.add_argument("port", type=int)
    fe.add_argument("--proxy", type=int, required=True)
    fe.add_argument("--size", type=int, required=True)
    fe.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    (serve if args.mode == "serve" else fetch)(args)


if __name__ == "__main__":
    main()
