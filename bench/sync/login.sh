#!/usr/bin/env bash
# Login cost on the sync server with Argon2id password hashes: one login at a
# time against GET /health, then 20 concurrent logins with /health asked in a
# loop meanwhile (its p99 against the idle server's). Loopback only; about 10 s.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$OVIK" server user add bench --password bench-pw --data-dir "$DATA_DIR" 2>>"$SERVER_LOG"
start_server
python3 "$BENCH_DIR/login_burst.py" "$BASE" bench bench-pw 10 20
