"""A plain SOCKS5 CONNECT (no authentication, an IPv4 destination) for the benchmark scripts.
Python 3 standard library only; imported by bench/far_side/run.py, bench/tunnel/ttfb.py and
bench/linklab/tunnel_probe.py."""
import socket
import struct


def socks_connect(proxy_port, host, port, timeout=10):
    """A socket to the SOCKS5 proxy on 127.0.0.1:proxy_port, connected through it to host:port;
    RuntimeError (the socket closed) when the proxy refuses or goes quiet."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    try:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            raise RuntimeError("no method reply")
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port))
        reply = b""
        while len(reply) < 10:
            more = s.recv(10 - len(reply))
            if not more:
                raise RuntimeError("closed during CONNECT")
            reply += more
        if reply[1] != 0:
            raise RuntimeError(f"SOCKS reply {reply[1]}")
        return s
    except BaseException:
        s.close()
        raise
