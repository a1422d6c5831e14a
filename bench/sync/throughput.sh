#!/usr/bin/env bash
# Throughput of the sync server on this machine: wrk, 16 connections, 10 s each,
# against GET /v1/state (a document of 50 accounts with realistic tokens) as
# ovik's client asks for it (zstd accepted), the same without compression, and
# GET /health (the ceiling of the HTTP layer). Prints requests/s, p99 latency,
# both ratios state/health and the result against the goal, judged on the
# figure of ovik's own clients: ratio at least 0.3 and p99 of GET /v1/state
# under 20 ms. Loopback only; about 40 s.
#   usage: throughput.sh [--database]   (--database: the server keeps its data in PostgreSQL)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
if [[ "${1:-}" == --database ]]; then
    use_database
fi

CONNECTIONS=16
DURATION=10s
# What libcurl sends when every encoding it decodes is accepted, as ovik's client does.
ACCEPT="Accept-Encoding: deflate, gzip, br, zstd"

"$OVIK" server user add bench --password bench-pw "${STORAGE_ARGS[@]}" 2>>"$SERVER_LOG"
start_server
TOKEN=$(login bench bench-pw)
AUTH="Authorization: Bearer $TOKEN"
python3 "$BENCH_DIR/sync_load.py" seed "$BASE" "$TOKEN" 50
SIZE=$(curl -fsS -H "$AUTH" "$BASE/v1/state" | wc -c)
ZSTD_SIZE=$(curl -fsS -H "$AUTH" -H "$ACCEPT" "$BASE/v1/state" | wc -c)
if ! curl -fsS -o /dev/null -D - -H "$AUTH" -H "$ACCEPT" "$BASE/v1/state" | grep -qi '^content-encoding: zstd'; then
    echo "GET /v1/state did not answer with zstd" >&2
    exit 1
fi

# run_wrk URL [HEADER...]: prints "<requests/s> <p99>".
run_wrk() {
    local url=$1 out
    shift
    local headers=()
    for h in "$@"; do headers+=(-H "$h"); done
    out=$(timeout 60 wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --latency "${headers[@]}" "$url")
    local rps p99 non2xx
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    if [[ -n "$non2xx" ]]; then
        echo "warning: $non2xx non-2xx replies from $url" >&2
    fi
    echo "$rps $p99"
}

read -r ZSTD_RPS ZSTD_P99 < <(run_wrk "$BASE/v1/state" "$AUTH" "$ACCEPT")
read -r STATE_RPS STATE_P99 < <(run_wrk "$BASE/v1/state" "$AUTH")
read -r HEALTH_RPS HEALTH_P99 < <(run_wrk "$BASE/health")

echo "sync server throughput (wrk, $CONNECTIONS connections, $DURATION each, $(nproc) cores, data in ${STORAGE_ARGS[0]#--})"
printf '  GET /v1/state, zstd     (50 accounts, %6s bytes): %10s req/s   p99 %s\n' "$ZSTD_SIZE" "$ZSTD_RPS" "$ZSTD_P99"
printf '  GET /v1/state, identity (50 accounts, %6s bytes): %10s req/s   p99 %s\n' "$SIZE" "$STATE_RPS" "$STATE_P99"
printf '  GET /health                                       : %10s req/s   p99 %s\n' "$HEALTH_RPS" "$HEALTH_P99"
python3 - "$ZSTD_RPS" "$STATE_RPS" "$HEALTH_RPS" "$ZSTD_P99" <<'PY'
import re, sys
zstd, identity, health, p99 = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
value, unit = re.fullmatch(r"([0-9.]+)(us|ms|s)", p99).groups()
p99_ms = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
ratio = zstd / health
print(f"  ratio state/health: zstd {ratio:.3f}   (goal >= 0.3; p99 goal < 20 ms)   identity {identity / health:.3f}")
print("  result:", "PASS" if ratio >= 0.3 and p99_ms < 20 else "FAIL")
PY
