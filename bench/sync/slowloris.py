"""Idle and trickling connections against the sync server: standard library only, loopback only.

  slowloris.py HOST PORT

Phases, each bounded in time:
  1. anchor: GET /health from 127.0.0.1 with nothing else open;
  2. 200 connections from 127.0.0.2 that send half a request line and wait;
     GET /health from 127.0.0.1 meanwhile;
  3. the server must close the idle ones after its connection timeout (30 s);
  4. 8 connections from 127.0.0.3 sending one byte every 2 s for 20 s;
     GET /health from 127.0.0.1 every second meanwhile.
Prints the slowest /health of each phase, the ratio to the anchor, and PASS/FAIL
against the goal (every /health under 1 s, idle connections closed by 35 s).
"""

import http.client
import select
import socket
import sys
import time

HOST, PORT = sys.argv[1], int(sys.argv[2])
GOAL_S = 1.0
IDLE = 200
TRICKLE = 8


def health():
    """Seconds for one GET /health on a new connection; inf when it fails or takes over 10 s."""
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection(HOST, PORT, timeout=10, source_address=("127.0.0.1", 0))
        conn.request("GET", "/health")
        reply = conn.getresponse()
        ok = reply.status == 200 and reply.read() == b"ok"
        conn.close()
    except OSError:
        ok = False
    return time.monotonic() - start if ok else float("inf")


def open_from(source, data):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(5)
    s.connect((HOST, PORT))
    if data:
        s.sendall(data)
    return s


def closed_by_server(s):
    """True when the peer has closed (or reset) the connection."""
    readable, _, _ = select.select([s], [], [], 0)
    if not readable:
        return False
    try:
        return s.recv(4096) == b""
    except OSError:
        return True


def main():
    anchor = max(health() for _ in range(5))

    idle = []
    for _ in range(IDLE):
        try:
            idle.append(open_from("127.0.0.2", b"GET /heal"))
        except OSError:
            pass
    time.sleep(0.5)
    # The server refuses connections past its per-address limit at once.
    refused = [s for s in idle if closed_by_server(s)]
    held = [s for s in idle if s not in refused]
    under_idle = max(health() for _ in range(5))

    started = time.monotonic()
    open_left = list(held)
    while open_left and time.monotonic() - started < 40:
        open_left = [s for s in open_left if not closed_by_server(s)]
        time.sleep(0.5)
    closed_after = time.monotonic() - started
    for s in idle:
        s.close()

    trickling = [open_from("127.0.0.3", b"G") for _ in range(TRICKLE)]
    request = b"ET /health HTTP/1.1\r\nHost: x\r\n"
    worst_trickle = 0.0
    began = time.monotonic()
    step = 0
    while time.monotonic() - began < 20:
        if step % 2 == 0:
            for s in trickling:
                try:
                    s.sendall(request[(step // 2) % len(request):][:1])
                except OSError:
                    pass
        worst_trickle = max(worst_trickle, health())
        step += 1
        time.sleep(max(0.0, began + step - time.monotonic()))
    for s in trickling:
        s.close()

    def ms(x):
        return "failed" if x == float("inf") else f"{x * 1000:.1f} ms"

    ok = under_idle < GOAL_S and worst_trickle < GOAL_S and not open_left
    print(f"sync server under idle and trickling connections (goal: /health under {GOAL_S:.0f} s)")
    print(f"  anchor: slowest GET /health, nothing else open      : {ms(anchor)}")
    print(f"  {IDLE} half-sent requests from 127.0.0.2 ({len(held)} held, {len(refused)} refused at once)")
    print(f"    slowest GET /health from 127.0.0.1                 : {ms(under_idle)}"
          f"   ratio {under_idle / anchor:.1f}")
    print(f"    held ones closed by the server after               : {closed_after:.1f} s"
          f"{'' if not open_left else f' ({len(open_left)} still open)'}")
    print(f"  {TRICKLE} connections trickling 1 byte / 2 s for 20 s")
    print(f"    slowest GET /health from 127.0.0.1                 : {ms(worst_trickle)}"
          f"   ratio {worst_trickle / anchor:.1f}")
    print("  result:", "PASS" if ok else "FAIL")
    return 0 if ok else 1


sys.exit(main())
