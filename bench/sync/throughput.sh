#!/usr/bin/env bash
# Throughput of the sync server on this machine: wrk, 16 connections, 10 s each,
# against GET /v1/state (a document of 50 accounts) and GET /health (the ceiling
# of the HTTP layer). Prints requests/s, p99 latency and the ratio state/health
# against the goal: ratio at least 0.3 and p99 of GET /v1/state under 20 ms.
# Loopback only; about 30 s.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CONNECTIONS=16
DURATION=10s

"$OVIK" server user add bench --password bench-pw --data-dir "$DATA_DIR" 2>>"$SERVER_LOG"
start_server
TOKEN=$(login bench bench-pw)
python3 "$BENCH_DIR/sync_load.py" seed "$BASE" "$TOKEN" 50
SIZE=$(curl -fsS -H "Authorization: Bearer $TOKEN" "$BASE/v1/state" | wc -c)

# run_wrk URL [HEADER]: prints "<requests/s> <p99>".
run_wrk() {
    local out
    out=$(timeout 60 wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --latency ${2:+-H "$2"} "$1")
    local rps p99 non2xx
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    if [[ -n "$non2xx" ]]; then
        echo "warning: $non2xx non-2xx replies from $1" >&2
    fi
    echo "$rps $p99"
}

read -r STATE_RPS STATE_P99 < <(run_wrk "$BASE/v1/state" "Authorization: Bearer $TOKEN")
read -r HEALTH_RPS HEALTH_P99 < <(run_wrk "$BASE/health")

echo "sync server throughput (wrk, $CONNECTIONS connections, $DURATION each, $(nproc) cores)"
printf '  GET /v1/state (50 accounts, %s bytes): %10s req/s   p99 %s\n' "$SIZE" "$STATE_RPS" "$STATE_P99"
printf '  GET /health                        : %10s req/s   p99 %s\n' "$HEALTH_RPS" "$HEALTH_P99"
python3 - "$STATE_RPS" "$HEALTH_RPS" "$STATE_P99" <<'PY'
import re, sys
state, health, p99 = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
value, unit = re.fullmatch(r"([0-9.]+)(us|ms|s)", p99).groups()
p99_ms = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
ratio = state / health
print(f"  ratio state/health: {ratio:.3f}   (goal >= 0.3; p99 goal < 20 ms)")
print("  result:", "PASS" if ratio >= 0.3 and p99_ms < 20 else "FAIL")
PY
