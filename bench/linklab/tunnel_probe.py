"""New connections through a SOCKS5 proxy (or straight to the server) against an echo server:
how long until the first answer, and how long a close takes to come back.

  tunnel_probe.py first-byte|close TARGET_HOST TARGET_PORT [--proxy PORT] [--count N]

first-byte  each connection, made one after the other: the client's SOCKS5 greeting and request
            (each waiting for its answer, as clients do), then 100 bytes; the time from connect()
            to the first byte of the echo. Straight to the server: connect, then the 100 bytes.
close       each connection: 100 bytes and their echo, then shutdown(SHUT_WR); the time until the
            client sees the end (the server closes when it reads the client's end): a close
            crossing each way.
Prints one JSON line: count, failures, median/p90/max in ms. Standard library only.
"""
import argparse
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from socks import socks_connect  # noqa: E402


def recv_exactly(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise OSError("closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def open_conn(args):
    if args.proxy:
        s = socks_connect(args.proxy, args.host, args.port)
    else:
        s = socket.create_connection((args.host, args.port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def first_byte(args):
    t0 = time.monotonic()
    s = open_conn(args)
    with s:
        s.sendall(b"m" * 100)
        s.recv(1)
        took = time.monotonic() - t0
        recv_exactly(s, 99)
    return took


def close_time(args):
    s = open_conn(args)
    with s:
        s.sendall(b"m" * 100)
        recv_exactly(s, 100)
        t0 = time.monotonic()
        s.shutdown(socket.SHUT_WR)
        if s.recv(1) != b"":
            raise OSError("bytes after the end")
        return time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["first-byte", "close"])
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("--proxy", type=int, default=0)
    ap.add_argument("--count", type=int, default=40)
    args = ap.parse_args()
    probe = first_byte if args.mode == "first-byte" else close_time
    times, failures = [], 0
    for _ in range(args.count):
        try:
            times.append(probe(args) * 1000)
        except (OSError, RuntimeError) as e:
            failures += 1
            sys.stderr.write("tunnel_probe: %s\n" % e)
        time.sleep(0.05)
    times.sort()
    pick = lambda q: round(times[min(len(times) - 1, int(q * len(times)))], 1) if times else None
    print(json.dumps({"mode": args.mode, "proxy": args.proxy, "count": len(times),
                      "failures": failures, "median_ms": pick(0.5), "p90_ms": pick(0.9),
                      "max_ms": round(times[-1], 1) if times else None}))


if __name__ == "__main__":
    main()
