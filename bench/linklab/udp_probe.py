#!/usr/bin/env python3
"""UDP probes for bench/linklab/udp.sh: the far side's servers and the near side's clients.
Each client prints one JSON line. Clients reach the far side straight (no --proxy) or through a
SOCKS5 UDP ASSOCIATE on 127.0.0.1:PORT (--proxy PORT).

  udp_probe.py serve --ip IP --echo PORT --sink PORT --dns PORT --sink-file PATH
      a UDP echo, a sink that counts sequence numbers (written to PATH every 0.5 s) and a small
      DNS server (A records: hostN.vantrel.test is 10.99.0.N)
  udp_probe.py echo HOST PORT [--proxy PORT] [--seconds S] [--hz 50] [--size 100]
      an echo of SIZE bytes HZ times a second; share back, p50/p99/max of the round trip
  udp_probe.py bulk HOST PORT --sink-file PATH [--proxy PORT] [--mbit 20] [--size 1200]
                [--seconds 30]
      MBIT of SIZE-byte datagrams one way; delivered (once), delivered twice, from PATH
  udp_probe.py sizes HOST PORT [--proxy PORT] [--tries 20]
      datagrams of 1, 1400, 8000 and 65497 bytes echoed: intact, absent or changed
  udp_probe.py dns HOST PORT --proxy PORT [--count 20]
      A queries with dnspython through PySocks (python3-socks, python3-dnspython)

Python 3; the dns client needs PySocks and dnspython (run /usr/bin/python3 for Debian's).
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

SIZES = (1, 1400, 8000, 65497)


class Socks5Udp:
    """A SOCKS5 UDP ASSOCIATE through the proxy on 127.0.0.1:port: send(data, (ip, port)) and
    recv() -> data, as a plain datagram socket would; the TCP control connection is kept open."""

    def __init__(self, port):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.tcp = socket.create_connection(("127.0.0.1", port), timeout=10)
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

    def send(self, data, dest):
        self.udp.sendto(b"\0\0\0\x01" + socket.inet_aton(dest[0]) + struct.pack(">H", dest[1]) +
                        data, self.relay)

    def recv(self):
        d = self.udp.recv(70000)
        return d[10:]

    def settimeout(self, t):
        self.udp.settimeout(t)

    def close(self):
        self.udp.close()
        self.tcp.close()


class Plain:
    def __init__(self):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)

    def send(self, data, dest):
        self.udp.sendto(data, dest)

    def recv(self):
        return self.udp.recv(70000)

    def settimeout(self, t):
        self.udp.settimeout(t)

    def close(self):
        self.udp.close()


def channel(args):
    return Socks5Udp(args.proxy) if args.proxy else Plain()


def nearest_rank(sorted_values, q):
    if not sorted_values:
        return None
    i = max(0, min(len(sorted_values) - 1, int(q * len(sorted_values) + 0.999999) - 1))
    return sorted_values[i]


# -- far side ---------------------------------------------------------------------------------

def dns_answer(query):
    """A reply to a DNS query of one question: hostN.vantrel.test A -> 10.99.0.N; else NXDOMAIN."""
    if len(query) < 17:
        return None
    qid, flags = struct.unpack(">HH", query[:4])
    i, labels = 12, []
    while i < len(query) and query[i] != 0:
        n = query[i]
        labels.append(query[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    question = query[12:i + 5]
    qtype = struct.unpack(">H", query[i + 1:i + 3])[0] if i + 3 <= len(query) else 0
    name = ".".join(labels).lower()
    head = name.split(".")[0]
    found = (name.endswith(".vantrel.test") and head.startswith("host") and head[4:].isdigit()
             and 0 < int(head[4:]) < 255)
    rd = flags & 0x0100
    if not found:
        return struct.pack(">HHHHHH", qid, 0x8483 | rd, 1, 0, 0, 0) + question
    if qtype != 1:
        return struct.pack(">HHHHHH", qid, 0x8480 | rd, 1, 0, 0, 0) + question
    answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([10, 99, 0, int(head[4:])])
    return struct.pack(">HHHHHH", qid, 0x8480 | rd, 1, 1, 0, 0) + question + answer


def serve(args):
    def udp_on(port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        s.bind((args.ip, port))
        return s

    echo, sink, dns = udp_on(args.echo), udp_on(args.sink), udp_on(args.dns)

    def run_echo():
        while True:
            d, peer = echo.recvfrom(70000)
            echo.sendto(d, peer)

    def run_dns():
        while True:
            d, peer = dns.recvfrom(4096)
            a = dns_answer(d)
            if a:
                dns.sendto(a, peer)

    lock = threading.Lock()
    runs = {}  # run id -> {seen: set, dup: n, bytes: n}

    def run_sink():
        while True:
            d = sink.recv(70000)
            if len(d) < 12:
                continue
            run, seq = struct.unpack(">IQ", d[:12])
            with lock:
                r = runs.setdefault(run, {"seen": set(), "dup": 0, "bytes": 0})
                if seq in r["seen"]:
                    r["dup"] += 1
                else:
                    r["seen"].add(seq)
                    r["bytes"] += len(d)

    for f in (run_echo, run_dns, run_sink):
        threading.Thread(target=f, daemon=True).start()
    deadline = time.time() + args.max_seconds
    while time.time() < deadline:
        time.sleep(0.5)
        with lock:
            out = {str(k): {"unique": len(v["seen"]), "dup": v["dup"], "bytes": v["bytes"]}
                   for k, v in runs.items()}
        tmp = args.sink_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(out, f)
        os.replace(tmp, args.sink_file)


# -- near side --------------------------------------------------------------------------------

def echo(args):
    ch = channel(args)
    ch.settimeout(0.2)
    dest = (args.host, args.port)
    sent = {}
    rtts = []
    lock = threading.Lock()
    stop = threading.Event()
    dup = bad = 0

    def reader():
        nonlocal dup, bad
        while not stop.is_set():
            try:
                d = ch.recv()
            except socket.timeout:
                continue
            except OSError:
                return
            now = time.monotonic()
            if len(d) != args.size:
                bad += 1
                continue
            seq = struct.unpack(">Q", d[:8])[0]
            with lock:
                t = sent.pop(seq, None)
            if t is None:
                dup += 1
                continue
            if now - t <= args.late:
                rtts.append((now - t) * 1000)

    th = threading.Thread(target=reader, daemon=True)
    th.start()
    n = int(args.seconds * args.hz)
    pad = bytes(args.size - 8)
    start = time.monotonic()
    for seq in range(n):
        due = start + seq / args.hz
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        with lock:
            sent[seq] = time.monotonic()
        ch.send(struct.pack(">Q", seq) + pad, dest)
    time.sleep(args.late + 0.2)
    stop.set()
    th.join()
    ch.close()
    rtts.sort()
    print(json.dumps({
        "sent": n, "back": len(rtts), "back_pct": round(100.0 * len(rtts) / n, 2),
        "late_or_lost": n - len(rtts), "twice": dup, "changed": bad,
        "p50_ms": round(nearest_rank(rtts, 0.5), 1) if rtts else None,
        "p99_ms": round(nearest_rank(rtts, 0.99), 1) if rtts else None,
        "max_ms": round(rtts[-1], 1) if rtts else None,
    }))


def read_sink(path, run):
    try:
        with open(path) as f:
            return json.load(f).get(str(run), {"unique": 0, "dup": 0, "bytes": 0})
    except (OSError, ValueError):
        return {"unique": 0, "dup": 0, "bytes": 0}


def bulk(args):
    ch = channel(args)
    dest = (args.host, args.port)
    run = int(time.time() * 1000) & 0xFFFFFFFF
    rate = args.mbit * 1e6 / 8 / args.size  # datagrams a second
    n = int(rate * args.seconds)
    pad = bytes(args.size - 12)
    start = time.monotonic()
    late = 0.0
    for seq in range(n):
        due = start + seq / rate
        wait = due - time.monotonic()
        if wait > 0.002:
            time.sleep(wait)
        late = max(late, -wait)
        ch.send(struct.pack(">IQ", run, seq) + pad, dest)
    took = time.monotonic() - start
    # What is still on its way, and the sink's next write.
    prev = None
    for _ in range(20):
        time.sleep(0.5)
        got = read_sink(args.sink_file, run)
        if prev is not None and got == prev:
            break
        prev = got
    ch.close()
    print(json.dumps({
        "sent": n, "send_seconds": round(took, 2), "offered_mbit": round(n * args.size * 8 / took
                                                                          / 1e6, 1),
        "delivered": got["unique"], "delivered_pct": round(100.0 * got["unique"] / n, 3),
        "twice": got["dup"],
    }))


def sizes(args):
    ch = channel(args)
    ch.settimeout(1.0)
    dest = (args.host, args.port)
    out = {}
    earlier = set()  # what was sent before: an answer to one of those came late, not changed
    for size in SIZES:
        intact = absent = changed = 0
        for _ in range(args.tries):
            payload = os.urandom(size)
            earlier.add(payload)
            ch.send(payload, dest)
            deadline = time.monotonic() + 1.0
            got = None
            while time.monotonic() < deadline:
                try:
                    d = ch.recv()
                except socket.timeout:
                    break
                if d == payload:
                    got = d
                    break
                if d not in earlier:
                    changed += 1
            if got is not None:
                intact += 1
            else:
                absent += 1
        out[str(size)] = {"intact": intact, "absent": absent, "changed": changed}
    ch.close()
    print(json.dumps(out))


def dns_client(args):
    try:
        import socks
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        import socks
    import dns.message
    import dns.rdatatype

    s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    s.set_proxy(socks.SOCKS5, "127.0.0.1", args.proxy, rdns=True)
    s.settimeout(2.0)
    answered = right = 0
    times = []
    for i in range(1, args.count + 1):
        q = dns.message.make_query(f"host{i}.vantrel.test", dns.rdatatype.A)
        for _ in range(3):
            t = time.monotonic()
            s.sendto(q.to_wire(), (args.host, args.port))
            try:
                wire, _ = s.recvfrom(4096)
            except socket.timeout:
                continue
            r = dns.message.from_wire(wire)
            if r.id != q.id:
                continue
            times.append((time.monotonic() - t) * 1000)
            answered += 1
            ips = [rr.address for rrset in r.answer for rr in rrset]
            right += ips == [f"10.99.0.{i}"]
            break
    s.close()
    times.sort()
    print(json.dumps({"queries": args.count, "answered": answered, "right": right,
                      "p50_ms": round(nearest_rank(times, 0.5), 1) if times else None,
                      "max_ms": round(times[-1], 1) if times else None}))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("serve")
    p.add_argument("--ip", required=True)
    p.add_argument("--echo", type=int, required=True)
    p.add_argument("--sink", type=int, required=True)
    p.add_argument("--dns", type=int, required=True)
    p.add_argument("--sink-file", required=True)
    p.add_argument("--max-seconds", type=int, default=3600)
    for name in ("echo", "bulk", "sizes", "dns"):
        p = sub.add_parser(name)
        p.add_argument("host")
        p.add_argument("port", type=int)
        p.add_argument("--proxy", type=int, default=0)
        if name == "echo":
            p.add_argument("--seconds", type=float, default=60)
            p.add_argument("--hz", type=float, default=50)
            p.add_argument("--size", type=int, default=100)
            p.add_argument("--late", type=float, default=2.0,
                           help="an echo back later than this is counted lost")
        if name == "bulk":
            p.add_argument("--sink-file", required=True)
            p.add_argument("--mbit", type=float, default=20)
            p.add_argument("--size", type=int, default=1200)
            p.add_argument("--seconds", type=float, default=30)
        if name == "sizes":
            p.add_argument("--tries", type=int, default=20)
        if name == "dns":
            p.add_argument("--count", type=int, default=20)
    args = ap.parse_args()
    {"serve": serve, "echo": echo, "bulk": bulk, "sizes": sizes, "dns": dns_client}[args.cmd](args)


if __name__ == "__main__":
    main()
