"""Readers with tiny receive windows, which node's sockets cannot ask for.

    python3 tiny_window_readers.py PORT PATH COUNT ADDRESS [ADDRESS ...]

Opens COUNT connections to 127.0.0.1:PORT, spread over the ADDRESSes, each with a
4 KiB receive buffer set before it connects, and sends `GET PATH` on each. Each
reads its answer's head and then nothing, so the server finds it stalled with most
of the answer unsent. Prints one line of JSON when every head is in:
{"ready": COUNT, "statuses": {...}, "lengths": [...]}. Then reads commands from
stdin, one a line:
    read N   reads every N-th connection's answer to its end and prints
             {"bodies": [sha256 hex, ...], "lengths": [...]}
    close    closes every connection and exits (so does the end of stdin)
"""

import hashlib
import json
import selectors
import socket
import sys


def main():
    port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    addresses = sys.argv[4:] or ["127.0.0.1"]
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    conns = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((addresses[i % len(addresses)], 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        c = {"sock": s, "sent": False, "head": b"", "status": None, "length": None, "rest": b""}
        conns.append(c)
        sel.register(s, selectors.EVENT_WRITE, c)
    waiting = count
    while waiting:
        for key, events in sel.select(timeout=120):
            c = key.data
            s = c["sock"]
            if not c["sent"]:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    raise SystemExit("a connection failed")
                s.sendall(request)
                c["sent"] = True
                sel.modify(s, selectors.EVENT_READ, c)
                continue
            # Byte by byte up to the head's end, so nothing of the body is taken.
            b = s.recv(1)
            if not b:
                raise SystemExit("a connection closed before its answer's head")
            c["head"] += b
            if c["head"].endswith(b"\r\n\r\n"):
                lines = c["head"].decode("latin1").split("\r\n")
                c["status"] = int(lines[0].split(" ")[1])
                for line in lines[1:]:
                    if line.lower().startswith("content-length:"):
                        c["length"] = int(line.split(":", 1)[1])
                sel.unregister(s)
                waiting -= 1
    statuses = {}
    for c in conns:
        statuses[str(c["status"])] = statuses.get(str(c["status"]), 0) + 1
    print(json.dumps({"ready": count, "statuses": statuses, "lengths": sorted({c["length"] for c in conns})}),
          flush=True)
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["read"]:
            bodies, lengths = [], []
            for c in conns[:: int(words[1])]:
                s = c["sock"]
                s.setblocking(True)
                s.settimeout(60)
                body = b""
                while len(body) < c["length"]:
                    b = s.recv(65536)
                    if not b:
                        break
                    body += b
                bodies.append(hashlib.sha256(body).hexdigest())
                lengths.append(len(body))
            print(json.dumps({"bodies": bodies, "lengths": lengths}), flush=True)
        else:
            break
    for c in conns:
        c["sock"].close()


if __name__ == "__main__":
    main()
