"""Abusive clients for one of the daemon's sockets, run by the reliability tests.

usage: abusive_clients.py tcp HOST:PORT HOLD_SECONDS
       abusive_clients.py unix PATH HOLD_SECONDS

Opens every kind of bad connection at once: 100 idle ones, random bytes,
truncated greetings, a length prefix of 10 MiB with nothing after it, and
clients that send one byte every two seconds. Prints "ready", keeps the
connections meant to stay open for HOLD_SECONDS, then reports how the daemon
treated them, one line each, and exits (which closes whatever is left):

  closed LABEL N of M     N of the M held connections were closed by the daemon
  trickle LABEL SECONDS   the daemon closed a trickling connection after SECONDS
"""

import random
import socket
import struct
import sys
import threading
import time

HANDSHAKE_HEAD = b"VESK\x00\x01"  # magic and version, then a 32-byte key
HANDSHAKE_SIZE = 38
TEN_MIB = 10 * 1024 * 1024
TRICKLE_PAUSE = 2.0


def main():
    family, where, hold = sys.argv[1], sys.argv[2], float(sys.argv[3])
    tcp = family == "tcp"
    rng = random.Random(4443)

    def connect():
        if tcp:
            host, port = where.rsplit(":", 1)
            return socket.create_connection((host, int(port)), timeout=10)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # Blocking: a UNIX connect does not wait for room in a full backlog
        # otherwise, it fails at once.
        s.connect(where)
        s.settimeout(10)
        return s

    held = {}

    def keep(label, s):
        held.setdefault(label, []).append(s)

    def send(s, data):
        try:
            s.sendall(data)
        except OSError:
            pass  # the daemon may close before it has read everything

    def handshake(s):
        # Any non-zero key is taken; the session key it leads to is never
        # needed, since nothing sent after it is meant to open.
        s.sendall(HANDSHAKE_HEAD + rng.randbytes(32))
        reply = b""
        while len(reply) < HANDSHAKE_SIZE:
            chunk = s.recv(HANDSHAKE_SIZE - len(reply))
            if not chunk:
                raise SystemExit("handshake refused")
            reply += chunk

    for _ in range(100):
        keep("idle", connect())
    for n in (1, 3, 38, 39, 200, 4096, 65536):
        s = connect()
        send(s, rng.randbytes(n))
        keep("random", s)
    for _ in range(20):
        s = connect()
        send(s, rng.randbytes(rng.randint(1, 300)))
        s.close()

    trickles = []
    if tcp:
        greeting = HANDSHAKE_HEAD + rng.randbytes(32)
        for n in (1, 4, 6, 20, 37):
            s = connect()
            send(s, greeting[:n])
            keep("truncated", s)
        for _ in range(20):
            s = connect()
            handshake(s)
            send(s, struct.pack("<I", TEN_MIB))
            keep("prefix", s)
        s = connect()
        handshake(s)
        send(s, struct.pack("<I", TEN_MIB + 1))
        keep("oversize", s)
        trickles.append(("trickle-handshake", None, greeting))
        trickles.append(("trickle-frame", handshake, struct.pack("<I", 100) + bytes(100)))
    else:
        for text in (b"G", b"GET /x HTT", b"\r\n\r\n", b"GET"):
            s = connect()
            send(s, text)
            keep("truncated", s)
        s = connect()
        send(s, struct.pack("<I", TEN_MIB))
        keep("prefix", s)
        # Ten MiB of request at once: the daemon reads what fits in one request.
        s = connect()
        threading.Thread(target=send, args=(s, rng.randbytes(TEN_MIB)), daemon=True).start()
        keep("huge", s)
        trickles.append(("trickle", None, b"GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"))

    results = {}

    def trickle(label, setup, data):
        s = connect()
        if setup:
            setup(s)
        start = time.monotonic()
        for byte in data:
            send(s, bytes([byte]))
            time.sleep(TRICKLE_PAUSE)
            if closed_by_peer(s):
                results[label] = time.monotonic() - start
                return

    threads = [threading.Thread(target=trickle, args=t, daemon=True) for t in trickles]
    for t in threads:
        t.start()
    print("ready", flush=True)

    time.sleep(hold)
    for label, sockets in held.items():
        n = sum(1 for s in sockets if closed_by_peer(s))
        print(f"closed {label} {n} of {len(sockets)}", flush=True)
    for label, _, _ in trickles:
        seconds = results.get(label)
        print(f"trickle {label} {seconds:.1f}" if seconds else f"trickle {label} open", flush=True)


def closed_by_peer(s):
    """True once the other end has closed; whatever it sent first is read."""
    s.setblocking(False)
    try:
        while True:
            if not s.recv(65536):
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.settimeout(10)


if __name__ == "__main__":
    main()
