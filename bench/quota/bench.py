#!/usr/bin/env python3
"""Benchmarks `ovik quota` and the start-up cost of `ovik show`.

1. `ovik quota` over N accounts (default 24) against a loopback usage endpoint
   that answers every request after a fixed delay (default 200 ms). The wall
   time is reported as a ratio to the ideal ceil(N / concurrency) * delay, at
   the concurrencies 4 (the default) and 8. Goal: ratio <= 1.15.
2. `ovik show` on a store of 50 accounts against a trivial C++ program (both
   started directly, no shell), with hyperfine when installed. Goal: a few
   milliseconds at most above the trivial program.

Standard library only; the endpoint runs in this process on its own threads.
"""

import argparse
import base64
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USAGE_PATH = "/backend-api/wham/usage"
QUOTA_GOAL = 1.15
STARTUP_GOAL_MS = 5.0


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt(claims: dict) -> str:
    return b64url(b'{"alg":"none"}') + "." + b64url(json.dumps(claims).encode()) + ".sig"


def usage_handler(delay_s: float):
    body = json.dumps({
        "plan_type": "plus",
        "rate_limit": {
            "primary_window": {"used_percent": 12, "limit_window_seconds": 18000, "reset_after_seconds": 3600},
            "secondary_window": {"used_percent": 34, "limit_window_seconds": 604800, "reset_after_seconds": 86400},
        },
    }).encode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            if self.path != USAGE_PATH:
                self.send_error(404)
                return
            time.sleep(delay_s)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


def toml_str(s: str) -> str:
    return json.dumps(s)  # a JSON string of plain ASCII is a valid TOML basic string


def write_store(codex_home: str, accounts: int, concurrency: int) -> None:
    os.makedirs(codex_home, exist_ok=True)
    lines = ["[meta]", "version = 1", 'current_home = "default"', "",
             "[[homes]]", 'name = "default"', f"path = {toml_str(codex_home)}", "",
             "[settings]", f"quota_concurrency = {concurrency}", ""]
    for i in range(accounts):
        email = f"bench{i:02d}@example.com"
        lines += [
            "[[accounts]]",
            f'id = "oauth_{i:016x}"',
            f"email = {toml_str(email)}",
            'auth_mode = "oauth"',
            'plan_type = "plus"',
            "created_at = 1", "updated_at = 1", "last_used_at = 1", "",
            "[accounts.tokens]",
            f"id_token = {toml_str(jwt({'email': email}))}",
            # Valid until 2100: no token refresh, only usage requests.
            f"access_token = {toml_str(jwt({'sub': f'bench{i}', 'exp': 4102444800}))}",
            f'refresh_token = "rt-{i}"', "",
            "[accounts.quota]",
            "primary_remaining_percent = 50", "secondary_remaining_percent = 50", "updated_at = 1", "",
        ]
    with open(os.path.join(codex_home, "ovik.toml"), "w") as f:
        f.write("\n".join(lines))


def bench_quota(ovik: str, accounts: int, delay_s: float, runs: int, base_url: str) -> bool:
    ok = True
    print(f"quota: {accounts} accounts, usage replies after {delay_s * 1000:.0f} ms, median of {runs} runs")
    for concurrency in (4, 8):
        with tempfile.TemporaryDirectory(prefix="ovik-bench-") as home:
            codex_home = os.path.join(home, ".codex")
            write_store(codex_home, accounts, concurrency)
            env = dict(os.environ, HOME=home, OVIK_CHATGPT_BASE_URL=base_url, OVIK_AUTH_BASE_URL=base_url)
            env.pop("CODEX_HOME", None)
            times = []
            for _ in range(runs):
                start = time.perf_counter()
                r = subprocess.run([ovik, "quota"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                times.append(time.perf_counter() - start)
                if r.returncode != 0:
                    sys.exit(f"ovik quota failed: {r.stderr.decode(errors='replace')}")
            ideal = math.ceil(accounts / concurrency) * delay_s
            wall = statistics.median(times)
            ratio = wall / ideal
            ok &= ratio <= QUOTA_GOAL
            verdict = "ok" if ratio <= QUOTA_GOAL else f"ABOVE GOAL {QUOTA_GOAL}"
            print(f"  concurrency {concurrency}: wall {wall * 1000:7.1f} ms, ideal {ideal * 1000:6.0f} ms, "
                  f"ratio {ratio:.3f}  ({verdict})")
    return ok


def compile_trivial(folder: str) -> str:
    src = os.path.join(folder, "trivial.cpp")
    exe = os.path.join(folder, "trivial")
    with open(src, "w") as f:
        f.write("int main() { return 0; }\n")
    subprocess.run(["g++", "-O2", "-o", exe, src], check=True)
    return exe


def mean_with_hyperfine(commands: list, env: dict, folder: str, runs: int) -> list:
    out = os.path.join(folder, "hyperfine.json")
    subprocess.run(["hyperfine", "-N", "--warmup", "10", "--runs", str(runs), "--export-json", out, *commands],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        return [r["mean"] for r in json.load(f)["results"]]


def mean_with_python(commands: list, env: dict, runs: int) -> list:
    means = []
    for cmd in commands:
        argv = cmd.split()
        for _ in range(10):
            subprocess.run(argv, env=env, stdout=subprocess.DEVNULL)
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            subprocess.run(argv, env=env, stdout=subprocess.DEVNULL)
            times.append(time.perf_counter() - start)
        means.append(statistics.mean(times))
    return means


def bench_startup(ovik: str, runs: int) -> bool:
    with tempfile.TemporaryDirectory(prefix="ovik-bench-") as home:
        write_store(os.path.join(home, ".codex"), 50, 4)
        trivial = compile_trivial(home)
        env = dict(os.environ, HOME=home)
        env.pop("CODEX_HOME", None)
        commands = [f"{os.path.abspath(ovik)} show", trivial]
        if shutil.which("hyperfine"):
            tool = "hyperfine"
            show, base = mean_with_hyperfine(commands, env, home, runs)
        else:
            tool = "python timing (hyperfine not installed)"
            show, base = mean_with_python(commands, env, runs)
    extra_ms = (show - base) * 1000
    ok = extra_ms <= STARTUP_GOAL_MS
    verdict = "ok" if ok else f"ABOVE GOAL {STARTUP_GOAL_MS:.0f} ms"
    print(f"startup ({tool}, mean of {runs} runs): `ovik show` on 50 accounts {show * 1000:.2f} ms, "
          f"trivial C++ program {base * 1000:.2f} ms")
    print(f"  ratio {show / base:.2f}, {extra_ms:+.2f} ms  ({verdict})")
    return ok


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--ovik", required=True, help="the ovik binary")
    p.add_argument("--accounts", type=int, default=24)
    p.add_argument("--delay-ms", type=int, default=200)
    p.add_argument("--runs", type=int, default=5, help="runs of `ovik quota` per concurrency")
    p.add_argument("--startup-runs", type=int, default=200)
    args = p.parse_args()
    if args.delay_ms <= 0 or args.accounts <= 0:
        p.error("--delay-ms and --accounts must be positive")

    # The default listen backlog of 5 would drop simultaneous connections (and
    # stall them for a one-second SYN retry) at a concurrency of 8.
    ThreadingHTTPServer.request_queue_size = 128
    server = ThreadingHTTPServer(("127.0.0.1", 0), usage_handler(args.delay_ms / 1000))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base_url = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        ok = bench_quota(args.ovik, args.accounts, args.delay_ms / 1000, args.runs, base_url)
        ok &= bench_startup(args.ovik, args.startup_runs)
    finally:
        server.shutdown()
    print("all goals met" if ok else "some goals missed")


if __name__ == "__main__":
    main()
