#!/usr/bin/env bash
# Idle and trickling connections must not lock other clients out, even from
# the client's own address (every client of a loopback bind, or behind a proxy,
# shares one): 200 half-sent requests, then also 8 connections trickling a byte
# a second, all from 127.0.0.1 like the client; GET /health and a full `ovik
# sync pull` from 127.0.0.1 must answer within 1 s throughout, and the server
# must close the trickling ones within 15 s of their first byte. Prints each
# figure against the anchor (the same with nothing else open). Loopback only;
# about 40 s.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$OVIK" server user add bench --password bench-pw --data-dir "$DATA_DIR" 2>>"$SERVER_LOG"
start_server
TOKEN=$(login bench bench-pw)
python3 "$BENCH_DIR/sync_load.py" seed "$BASE" "$TOKEN" 50
"$OVIK" sync login --server "$BASE" --user bench --password bench-pw >/dev/null
timeout 120 python3 "$BENCH_DIR/slowloris.py" 127.0.0.1 "$PORT" "$OVIK"
