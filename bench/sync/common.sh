# Shared by the sync benchmarks: a Release build of ovik, a scratch data
# directory under /tmp (or, after use_database, a throw-away PostgreSQL
# cluster), one server on a free loopback port, cleanup on exit.
# Source it; set OVIK_BIN to use an existing binary instead of building.

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/../.." && pwd)
SERVER_PID=""
SCRATCH=$(mktemp -d /tmp/ovik-bench-sync.XXXXXX)
DATA_DIR="$SCRATCH/data"
SERVER_LOG="$SCRATCH/server.log"
# Where the server keeps its data: the data directory unless use_database ran.
STORAGE_ARGS=(--data-dir "$DATA_DIR")
DATABASE_URL=""

cleanup() {
    stop_server KILL
    if [[ -n "$DATABASE_URL" ]]; then
        "$REPO_DIR/scripts/pg_cluster.sh" stop "$SCRATCH/pg" >/dev/null 2>&1 || true
    fi
    rm -rf "$SCRATCH"
}
trap cleanup EXIT

ovik_binary() {
    if [[ -n "${OVIK_BIN:-}" ]]; then
        echo "$OVIK_BIN"
        return
    fi
    local build="$REPO_DIR/build-release"
    if [[ ! -x "$build/ovik" ]]; then
        echo "building ovik (Release) in $build ..." >&2
        cmake -S "$REPO_DIR" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVIK_BUILD_TESTS=OFF >&2
    fi
    cmake --build "$build" -j2 --target ovik >&2
    echo "$build/ovik"
}

OVIK=$(ovik_binary)
# The scratch home keeps the benchmark away from the user's own Codex home.
export HOME="$SCRATCH/home"
unset CODEX_HOME
mkdir -p "$HOME"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# start_server: runs `ovik server run` on a free port of 127.0.0.1; sets PORT and BASE.
start_server() {
    local tries
    for tries in 1 2 3 4 5; do
        PORT=${PORT:-$(free_port)}
        BASE="http://127.0.0.1:$PORT"
        "$OVIK" server run --bind "127.0.0.1:$PORT" "${STORAGE_ARGS[@]}" 2>>"$SERVER_LOG" &
        SERVER_PID=$!
        local i
        for i in $(seq 1 100); do
            if curl -fsS --max-time 1 "$BASE/health" >/dev/null 2>&1; then
                return 0
            fi
            if ! kill -0 "$SERVER_PID" 2>/dev/null; then
                break
            fi
            sleep 0.05
        done
        stop_server KILL
        unset PORT
    done
    echo "server did not start; log:" >&2
    cat "$SERVER_LOG" >&2
    exit 1
}

# stop_server SIGNAL: stops the server this script started.
stop_server() {
    if [[ -n "$SERVER_PID" ]]; then
        kill "-$1" "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
        SERVER_PID=""
    fi
}

# login USER PASSWORD: prints a bearer token.
login() {
    curl -fsS --max-time 10 -H 'Content-Type: application/json' \
        -d "{\"username\":\"$1\",\"password\":\"$2\"}" "$BASE/v1/login" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])'
}

# use_database: starts a throw-away PostgreSQL cluster (scripts/pg_cluster.sh, stopped on exit)
# and makes the servers keep their data in it; sets DATABASE_URL.
use_database() {
    "$REPO_DIR/scripts/pg_cluster.sh" start "$SCRATCH/pg" >/dev/null
    DATABASE_URL=$(cat "$SCRATCH/pg/url")
    STORAGE_ARGS=(--database "$DATABASE_URL")
}
