"""Idle and trickling connections against the sync server: standard library only, loopback only.

  slowloris.py HOST PORT OVIK

OVIK is the ovik binary, already logged in to the server (HOME set). Every
connection comes from 127.0.0.1, the client's own address. Phases, each
bounded in time:
  1. anchor: GET /health and `ovik sync pull` with nothing else open;
  2. 200 connections that send half a request line and wait, then 8 more that
     send one byte a second; GET /health every second and `ovik sync pull`
     every other second meanwhile;
  3. how long after their first byte the server closed the trickling ones
     (they never go silent, so only the deadline on a request head ends them)
     and the half-sent ones.
Prints the slowest answer of each kind, its ratio to the anchor, and PASS/FAIL
against the goal (every answer under 1 s, trickling connections closed within 15 s).
"""

import http.client
import select
import socket
import subprocess
import sys
import time

HOST, PORT, OVIK = sys.argv[1], int(sys.argv[2]), sys.argv[3]
GOAL_S = 1.0
CLOSE_GOAL_S = 15.0
IDLE = 200
TRICKLE = 8
SOURCE = "127.0.0.1"


def health():
    """Seconds for one GET /health on a new connection; inf when it fails or takes over 10 s."""
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection(HOST, PORT, timeout=10, source_address=(SOURCE, 0))
        conn.request("GET", "/health")
        reply = conn.getresponse()
        ok = reply.status == 200 and reply.read() == b"ok"
        conn.close()
    except OSError:
        ok = False
    return time.monotonic() - start if ok else float("inf")


def pull():
    """Seconds for one `ovik sync pull`; inf when it fails or takes over 10 s."""
    start = time.monotonic()
    try:
        done = subprocess.run([OVIK, "sync", "pull"], capture_output=True, timeout=10)
        ok = done.returncode == 0
    except subprocess.TimeoutExpired:
        ok = False
    return time.monotonic() - start if ok else float("inf")


def open_from(data):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((SOURCE, 0))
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
    anchor_health = max(health() for _ in range(5))
    anchor_pull = max(pull() for _ in range(3))

    idle_opened = time.monotonic()
    idle = []
    for _ in range(IDLE):
        try:
            idle.append(open_from(b"GET /heal"))
        except OSError:
            pass
    trickle_opened = time.monotonic()
    trickling = [open_from(b"G") for _ in range(TRICKLE)]
    request = b"ET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 64
    refused_at_once = sum(1 for s in idle if closed_by_server(s))

    worst_health = worst_pull = 0.0
    idle_closed = {}
    trickle_closed = {}
    step = 0
    while time.monotonic() - trickle_opened < 20 and (len(trickle_closed) < TRICKLE or len(idle_closed) < len(idle)):
        for i, s in enumerate(trickling):
            if i in trickle_closed:
                continue
            if closed_by_server(s):
                trickle_closed[i] = time.monotonic() - trickle_opened
                continue
            try:
                s.sendall(request[step % len(request):][:1])
            except OSError:
                trickle_closed[i] = time.monotonic() - trickle_opened
        for i, s in enumerate(idle):
            if i not in idle_closed and closed_by_server(s):
                idle_closed[i] = time.monotonic() - idle_opened
        worst_health = max(worst_health, health())
        if step % 2 == 0:
            worst_pull = max(worst_pull, pull())
        step += 1
        time.sleep(max(0.0, trickle_opened + step - time.monotonic()))
    for s in idle + trickling:
        s.close()

    def ms(x):
        return "failed" if x == float("inf") else f"{x * 1000:.1f} ms"

    def closed_text(closed, total):
        if not closed:
            return f"none of {total} closed"
        text = f"{max(closed.values()):.1f} s (last of {len(closed)})"
        return text if len(closed) == total else text + f", {total - len(closed)} still open"

    trickle_ok = len(trickle_closed) == TRICKLE and max(trickle_closed.values()) <= CLOSE_GOAL_S
    ok = worst_health < GOAL_S and worst_pull < GOAL_S and trickle_ok
    print(f"sync server under idle and trickling connections from the client's own address {SOURCE}")
    print(f"  goal: /health and sync pull under {GOAL_S:.0f} s, trickling connections closed within {CLOSE_GOAL_S:.0f} s")
    print(f"  anchor, nothing else open: GET /health {ms(anchor_health)}, sync pull {ms(anchor_pull)}")
    print(f"  {IDLE} half-sent requests ({refused_at_once} refused at once) + {TRICKLE} trickling 1 byte/s:")
    print(f"    slowest GET /health                     : {ms(worst_health)}   ratio {worst_health / anchor_health:.1f}")
    print(f"    slowest ovik sync pull                  : {ms(worst_pull)}   ratio {worst_pull / anchor_pull:.1f}")
    print(f"    trickling ones closed after             : {closed_text(trickle_closed, TRICKLE)}")
    print(f"    half-sent ones closed after             : {closed_text(idle_closed, len(idle))}")
    print("  result:", "PASS" if ok else "FAIL")
    return 0 if ok else 1


sys.exit(main())
