#!/usr/bin/env bash
# Consistency under load: K clients each read the revision and PUT with it, for
# T seconds. Afterwards the stored revision must equal the number of PUTs
# answered 200, no reply may be a 5xx, and every document in the data directory
# must parse. Loopback only; about T + 10 s.
#   usage: consistency.sh [K=8] [T=10]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CLIENTS=${1:-8}
SECONDS_TO_RUN=${2:-10}

"$OVIK" server user add bench --password bench-pw --data-dir "$DATA_DIR" 2>>"$SERVER_LOG"
start_server
TOKEN=$(login bench bench-pw)

RESULT=$(timeout $((SECONDS_TO_RUN + 60)) python3 "$BENCH_DIR/sync_load.py" race "$BASE" "$TOKEN" "$CLIENTS" "$SECONDS_TO_RUN")
stop_server TERM
FILES=$(python3 "$BENCH_DIR/sync_load.py" check-files "$DATA_DIR")

python3 - "$RESULT" "$FILES" "$CLIENTS" "$SECONDS_TO_RUN" <<'PY'
import json, sys
r, files, clients, seconds = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
print(f"sync server consistency ({clients} clients, {seconds} s of read-then-PUT)")
print(f"  PUT 200: {r['ok']}   409: {r['conflict']}   5xx: {r['server_error']}   "
      f"other: {r['other']}   transport errors: {r['transport_error']}")
print(f"  stored revision: {r['stored_revision']}   documents parsed: {files}")
problems = []
if r["stored_revision"] != r["ok"]:
    problems.append(f"stored revision {r['stored_revision']} != {r['ok']} accepted PUTs")
if r["server_error"]:
    problems.append(f"{r['server_error']} server errors")
if r["other"] or r["transport_error"]:
    problems.append("unexpected replies or lost connections")
print("  result: " + ("OK" if not problems else "FAILED: " + "; ".join(problems)))
sys.exit(1 if problems else 0)
PY
