#!/usr/bin/env python3
"""A SOCKS5 client made of the standard library only, for the gateway's end-to-end tests.

Each client negotiates (no authentication, CONNECT), sends its own seeded random bytes while
reading, and checks that exactly those bytes come back (the far side echoes). Clients run in
parallel threads; with --rounds each thread runs that many clients one after another.
Prints "ok <clients>" and exits 0 when every client got its bytes back; otherwise names the
first failure on standard error and exits 1.
"""
import argparse
import random
import socket
import struct
import sys
import threading


def recv_exactly(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(min(n - len(data), 1 << 16))
        if not chunk:
            raise EOFError(f"stream ended after {len(data)} of {n} bytes")
        data += chunk
    return bytes(data)


def one_client(args, seed):
    payload = random.Random(seed).randbytes(args.bytes)
    with socket.create_connection(("127.0.0.1", args.proxy), timeout=args.timeout) as s:
        s.sendall(b"\x05\x01\x00")
        if recv_exactly(s, 2) != b"\x05\x00":
            raise ValueError("bad method reply")
        if args.ipv4:
            addr = b"\x01" + socket.inet_aton(args.host)
        else:
            name = args.host.encode()
            addr = b"\x03" + bytes([len(name)]) + name
        s.sendall(b"\x05\x01\x00" + addr + struct.pack(">H", args.port))
        reply = recv_exactly(s, 10)
        if reply != b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00":
            raise ValueError(f"bad success reply {reply.hex()}")
        sender = threading.Thread(target=s.sendall, args=(payload,))
        sender.start()
        back = recv_exactly(s, len(payload))
        sender.join()
        if back != payload:
            raise ValueError("echo differs from what was sent")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("proxy", type=int)
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--bytes", type=int, default=1 << 20)
    p.add_argument("--clients", type=int, default=1)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--ipv4", action="store_true", help="send the host as an IPv4 address")
    p.add_argument("--timeout", type=float, default=60)
    args = p.parse_args()

    errors = []

    def worker(index):
        for r in range(args.rounds):
            try:
                one_client(args, seed=index * 1000 + r)
            except Exception as e:  # every failure is reported, none is swallowed
                errors.append(f"client {index} round {r}: {e!r}")
                return

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        print(errors[0], file=sys.stderr)
        sys.exit(1)
    print(f"ok {args.clients * args.rounds}")


if __name__ == "__main__":
    main()
