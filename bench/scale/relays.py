#!/usr/bin/env python3
"""Load for bench/scale/run.sh; Python 3 standard library only.

  relays.py echo
      A TCP echo service on 127.0.0.1 (any free port). Prints "Echo on 127.0.0.1:PORT".
  relays.py clients --proxy PORT --target PORT --n N [--concurrency C] [--hold-file PATH]
      Opens N SOCKS5 relays through the gateway on 127.0.0.1:PROXY, each a CONNECT to
      127.0.0.1:TARGET (ATYP 1), with at most C handshakes in flight. On each it sends 100 random
      bytes and checks the exact echo. Then it prints a "HELD ..." line and keeps every relay open
      and idle until PATH exists (or --hold-max seconds pass), closes them all and prints
      "CLOSED ...". Exit status 1 when any relay failed.

Every network step has a timeout, so a stuck relay counts as failed instead of hanging the run.
"""

import argparse
import asyncio
import collections
import os
import socket
import sys
import time


def log(line):
    print(line, flush=True)


# ---------------------------------------------------------------------------------------------
# echo service


async def echo_main():
    async def handle(reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    # The default backlog (100) would refuse connections when the bridge dials in bursts.
    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
    port = server.sockets[0].getsockname()[1]
    log(f"Echo on 127.0.0.1:{port}")
    async with server:
        await server.serve_forever()


# ---------------------------------------------------------------------------------------------
# clients


class RelayError(Exception):
    """A relay that failed, with the step it failed at (used to group failures in the report)."""

    def __init__(self, step, detail):
        super().__init__(f"{step}: {detail}")
        self.step = step


async def step(name, awaitable, timeout):
    try:
        return await asyncio.wait_for(awaitable, timeout)
    except asyncio.TimeoutError:
        raise RelayError(name, f"no answer within {timeout} s") from None
    except asyncio.IncompleteReadError as e:
        raise RelayError(name, f"closed after {len(e.partial)} bytes") from None
    except OSError as e:
        raise RelayError(name, f"{type(e).__name__}: {e}") from None


async def open_relay(args, payload):
    """One relay, handshake and echo checked; returns (reader, writer)."""
    t = args.step_timeout
    reader, writer = await step(
        "connect to gateway", asyncio.open_connection("127.0.0.1", args.proxy), t)
    try:
        writer.write(b"\x05\x01\x00")  # version 5, one method: no authentication
        greeting = await step("method reply", reader.readexactly(2), t)
        if greeting != b"\x05\x00":
            raise RelayError("method reply", f"got {greeting.hex()}")
        writer.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1")
                     + args.target.to_bytes(2, "big"))
        head = await step("connect reply", reader.readexactly(4), t)
        if head[0] != 5 or head[1] != 0:
            raise RelayError("connect reply", f"got {head.hex()}")
        rest = {1: 4 + 2, 4: 16 + 2}.get(head[3])
        if rest is None:
            rest = (await step("connect reply", reader.readexactly(1), t))[0] + 2
        await step("connect reply", reader.readexactly(rest), t)
        writer.write(payload)
        echoed = await step("echo", reader.readexactly(len(payload)), t)
        if echoed != payload:
            raise RelayError("echo", "bytes differ from those sent")
        return reader, writer
    except BaseException:
        writer.close()
        raise


async def clients_main(args):
    sem = asyncio.Semaphore(args.concurrency)
    held = []
    failures = collections.Counter()
    first_error = {}

    async def one(i):
        payload = os.urandom(args.payload)
        async with sem:
            try:
                held.append(await open_relay(args, payload))
            except RelayError as e:
                failures[e.step] += 1
                first_error.setdefault(e.step, f"relay {i}: {e}")

    t0 = time.monotonic()
    tasks = [asyncio.create_task(one(i)) for i in range(args.n)]
    done, pending = await asyncio.wait(tasks, timeout=args.open_timeout)
    for task in pending:
        task.cancel()
    if pending:
        failures["open phase"] += len(pending)
        first_error.setdefault("open phase",
                               f"{len(pending)} relays unfinished after {args.open_timeout} s")
        await asyncio.gather(*pending, return_exceptions=True)
    open_s = time.monotonic() - t0

    intact = len(held)
    log(f"HELD intact={intact} n={args.n} open_seconds={open_s:.2f} "
        f"concurrency={args.concurrency}")
    for name, count in failures.most_common():
        log(f"FAILED {count} at {name} (first: {first_error[name]})")

    # Idle: nothing is sent or read while the caller measures the processes.
    deadline = time.monotonic() + args.hold_max
    while not os.path.exists(args.hold_file) and time.monotonic() < deadline:
        await asyncio.sleep(0.1)

    t1 = time.monotonic()
    for _, writer in held:
        writer.close()
    results = await asyncio.wait_for(
        asyncio.gather(*(w.wait_closed() for _, w in held), return_exceptions=True), 30)
    errors = sum(1 for r in results if isinstance(r, BaseException))
    log(f"CLOSED {len(held)} in {time.monotonic() - t1:.2f} s ({errors} with an error on close)")
    return 0 if intact == args.n else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("echo")
    c = sub.add_parser("clients")
    c.add_argument("--proxy", type=int, required=True, help="gateway's SOCKS5 port on 127.0.0.1")
    c.add_argument("--target", type=int, required=True, help="bridge's UDP port on 127.0.0.1")
    c.add_argument("--n", type=int, default=1000)
    c.add_argument("--concurrency", type=int, default=200, help="handshakes in flight at once")
    c.add_argument("--payload", type=int, default=100, help="bytes echoed on each relay")
    c.add_argument("--step-timeout", type=float, default=30.0, help="seconds for each step")
    c.add_argument("--open-timeout", type=float, default=600.0, help="seconds to open all")
    c.add_argument("--hold-file", default="/nonexistent", help="close all once this exists")
    c.add_argument("--hold-max", type=float, default=300.0, help="seconds to hold at most")
    args = p.parse_args()
    if args.cmd == "echo":
        try:
            asyncio.run(echo_main())
        except KeyboardInterrupt:
            pass
        return 0
    return asyncio.run(clients_main(args))


if __name__ == "__main__":
    sys.exit(main())
