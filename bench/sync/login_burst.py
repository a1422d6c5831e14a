"""Login cost on the sync server: sequential logins (one Argon2id check each)
against sequential GET /health, then a burst of concurrent logins with a
client asking /health in a loop meanwhile, whose p99 is compared with the p99
of /health on the idle server. Standard library only.

usage: login_burst.py BASE USER PASSWORD [LOGINS] [BURST]"""
import http.client
import json
import statistics
import sys
import threading
import time
from urllib.parse import urlsplit


def request(base, method, path, body=None):
    url = urlsplit(base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    start = time.perf_counter()
    conn.request(method, path, body=body, headers=headers)
    reply = conn.getresponse()
    reply.read()
    elapsed = time.perf_counter() - start
    conn.close()
    return reply.status, elapsed


def p99(samples):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def main():
    base, user, password = sys.argv[1:4]
    logins = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    burst = int(sys.argv[5]) if len(sys.argv) > 5 else 20
    body = json.dumps({"username": user, "password": password})

    health_idle = [request(base, "GET", "/health")[1] for _ in range(200)]
    single = []
    for _ in range(logins):
        status, elapsed = request(base, "POST", "/v1/login", body)
        if status != 200:
            sys.exit(f"login answered {status}")
        single.append(elapsed)

    statuses = []
    lock = threading.Lock()
    stop = threading.Event()
    health_busy = []
    health_bad = 0

    def login_once():
        status, _ = request(base, "POST", "/v1/login", body)
        with lock:
            statuses.append(status)

    def ask_health():
        nonlocal health_bad
        while not stop.is_set():
            status, elapsed = request(base, "GET", "/health")
            health_busy.append(elapsed)
            health_bad += status != 200

    watcher = threading.Thread(target=ask_health)
    watcher.start()
    threads = [threading.Thread(target=login_once) for _ in range(burst)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    stop.set()
    watcher.join()

    login_ms = statistics.median(single) * 1000
    health_ms = statistics.median(health_idle) * 1000
    ok = statuses.count(200)
    busy = statuses.count(503)
    print(f"sync server logins (Argon2id), {burst} concurrent in the burst")
    print(f"  one login, median of {logins}: {login_ms:8.1f} ms   (GET /health {health_ms:.2f} ms; "
          f"ratio {login_ms / health_ms:.0f}x)")
    print(f"  burst of {burst}: {ok} x 200, {busy} x 503, other {burst - ok - busy}; {wall:.2f} s, "
          f"{ok / wall:.1f} logins/s ({ok / wall * login_ms / 1000:.2f}x one login at a time)")
    idle, during = p99(health_idle) * 1000, p99(health_busy) * 1000
    print(f"  GET /health p99: idle {idle:.2f} ms, during the burst {during:.2f} ms "
          f"({len(health_busy)} requests, {health_bad} not 200; ratio {during / idle:.1f}x)")
    good = 50 <= login_ms <= 150 and ok + busy == burst and health_bad == 0
    print("  result:", "PASS" if good else "FAIL",
          "(goal: one login 50-150 ms, every login and /health answered, /health all 200)")


main()
