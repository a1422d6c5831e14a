#!/usr/bin/env bash
# Idle and trickling connections must not lock other clients out: 200
# half-sent requests from one loopback address, then 8 connections trickling a
# byte every 2 s; GET /health from another address must answer within 1 s
# throughout, and the idle ones are closed after the 30 s connection timeout.
# Prints each phase against the anchor (/health with nothing else open).
# Loopback only; about 65 s.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

start_server
timeout 120 python3 "$BENCH_DIR/slowloris.py" 127.0.0.1 "$PORT"
