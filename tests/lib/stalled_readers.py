#!/usr/bin/env python3
"""Connections that ask for a file and never read a byte of the answer.

Each connection is opened from one of the given loopback addresses with a small
receive buffer (set before it connects, which node cannot do), sends `--asks`
pipelined GET requests for `--path` and then reads nothing. A connection the server
closes or resets is opened again `--reopen-ms` later (never, when negative), until
standard input closes or the process is told to end. Once a second it prints one JSON
line: {"t": seconds since the start, "connected": connections the kernel has
established now, "opened": connections asked for so far, "connects": of them those
that got through, "answered": those whose answer began to arrive, "closed": those the
server ended, "failed": those that never got through, "waits": the seconds from
asking to the first byte of the answer of each connection answered in that second}.

  stalled_readers.py --port P --from 127.0.0.2,127.0.0.3 --per-address 512
                     [--path /static/...] [--asks 3] [--rcvbuf 2048] [--reopen-ms 500]
"""
import argparse
import json
import os
import resource
import select
import signal
import socket
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--from", dest="addresses", required=True)
    ap.add_argument("--per-address", type=int, default=512)
    ap.add_argument("--path", default="/static/vendor/bootstrap.rtl.min.css")
    ap.add_argument("--asks", type=int, default=3)
    ap.add_argument("--rcvbuf", type=int, default=2048)
    ap.add_argument("--reopen-ms", type=int, default=500)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    addresses = args.addresses.split(",")
    request = (f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n\r\n" * args.asks).encode()
    ep = select.epoll()
    socks = {}  # fd -> (socket, address, connected)
    pending = []  # (when, address): connections to open again
    counts = {"opened": 0, "connects": 0, "answered": 0, "closed": 0, "failed": 0}
    waits = []
    start = time.monotonic()

    def open_one(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
        s.setblocking(False)
        try:
            s.bind((address, 0))
            s.connect_ex(("127.0.0.1", args.port))
        except OSError:
            s.close()
            counts["failed"] += 1
            again(address)
            return
        counts["opened"] += 1
        socks[s.fileno()] = [s, address, False, time.monotonic()]
        ep.register(s.fileno(), select.EPOLLOUT | select.EPOLLRDHUP | select.EPOLLERR | select.EPOLLHUP)

    def again(address):
        if args.reopen_ms >= 0:
            pending.append((time.monotonic() + args.reopen_ms / 1000, address))

    def drop(fd, was_connected):
        s, address, _, _ = socks.pop(fd)
        ep.unregister(fd)
        s.close()
        counts["closed" if was_connected else "failed"] += 1
        again(address)

    ending = []
    signal.signal(signal.SIGTERM, lambda *_: ending.append(1))
    ep.register(sys.stdin.fileno(), select.EPOLLIN | select.EPOLLHUP)

    for i in range(args.per_address):
        for address in addresses:
            open_one(address)

    next_line = start + 1
    while not ending:
        now = time.monotonic()
        if pending:
            due = [p for p in pending if p[0] <= now]
            pending[:] = [p for p in pending if p[0] > now]
            for _, address in due:
                open_one(address)
        if now >= next_line:
            print(json.dumps({"t": round(now - start, 2),
                              "connected": sum(1 for v in socks.values() if v[2]), **counts,
                              "waits": [round(w, 3) for w in waits]}), flush=True)
            waits.clear()
            next_line += 1
        for fd, ev in ep.poll(0.05):
            if fd == sys.stdin.fileno():
                ending.append(1)
                break
            entry = socks.get(fd)
            if entry is None:
                continue
            s, _, connected, asked = entry
            if not connected:
                if ev & (select.EPOLLERR | select.EPOLLHUP) or s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    drop(fd, False)
                    continue
                if ev & select.EPOLLOUT:
                    entry[2] = True
                    counts["connects"] += 1
                    try:
                        s.send(request)
                    except OSError:
                        drop(fd, True)
                        continue
                    entry[3] = time.monotonic()
                    ep.modify(fd, select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLERR | select.EPOLLHUP)
                continue
            if ev & (select.EPOLLRDHUP | select.EPOLLERR | select.EPOLLHUP):
                drop(fd, True)
            elif ev & select.EPOLLIN:
                # The answer has begun; from here on only its end is watched, and what
                # arrives stays unread.
                counts["answered"] += 1
                waits.append(time.monotonic() - asked)
                ep.modify(fd, select.EPOLLRDHUP | select.EPOLLERR | select.EPOLLHUP)
    for s, *_ in socks.values():
        s.close()


if __name__ == "__main__":
    main()
