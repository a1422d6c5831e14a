#!/usr/bin/env bash
# Crash safety: SIGKILL the server in the middle of a burst of PUTs, restart it
# on the same data directory, and check that server.toml and the state document
# still parse and that no PUT answered 200 was lost. Repeats ROUNDS times.
# Loopback only; about 5 s per round.
#   usage: crash.sh [ROUNDS=3] [K=6]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ROUNDS=${1:-3}
CLIENTS=${2:-6}

"$OVIK" server user add bench --password bench-pw --data-dir "$DATA_DIR" 2>>"$SERVER_LOG"
start_server
TOKEN=$(login bench bench-pw)
FAILED=0

echo "sync server crash safety ($ROUNDS rounds, $CLIENTS clients of forced PUTs, SIGKILL mid-burst)"
for round in $(seq 1 "$ROUNDS"); do
    ACCEPTED="$SCRATCH/accepted-$round.json"
    timeout 60 python3 "$BENCH_DIR/sync_load.py" burst "$BASE" "$TOKEN" "$CLIENTS" 30 "$ACCEPTED" &
    BURST_PID=$!
    # Somewhere between 0.5 and 1.5 s into the burst.
    sleep "$(python3 -c 'import random; print(round(random.uniform(0.5, 1.5), 2))')"
    stop_server KILL
    wait "$BURST_PID"

    PARSED=$(python3 "$BENCH_DIR/sync_load.py" check-files "$DATA_DIR") || { echo "  round $round: a document does not parse"; FAILED=1; }
    start_server
    STATE=$(curl -fsS --max-time 10 -H "Authorization: Bearer $TOKEN" "$BASE/v1/state") ||
        { echo "  round $round: the restarted server cannot serve the state"; FAILED=1; continue; }
    python3 - "$ACCEPTED" "$STATE" "$round" "$PARSED" <<'PY' || FAILED=1
import json, sys
accepted = json.load(open(sys.argv[1]))
state = json.loads(sys.argv[2])
round_no, parsed = sys.argv[3], sys.argv[4]
stored = state["revision"]
marker = state["accounts"][0]["alias"] if state["accounts"] else None
newest = max(accepted, key=lambda a: a["revision"]) if accepted else None
problems = []
if newest and stored < newest["revision"]:
    problems.append(f"stored revision {stored} is older than accepted revision {newest['revision']}")
if newest and stored == newest["revision"] and marker != newest["marker"]:
    problems.append(f"revision {stored} holds {marker}, but the PUT accepted as {stored} was {newest['marker']}")
print(f"  round {round_no}: {len(accepted)} PUTs accepted before the kill, newest revision "
      f"{newest['revision'] if newest else '-'}; after restart revision {stored}, {parsed} documents parse: "
      + ("OK" if not problems else "FAILED: " + "; ".join(problems)))
sys.exit(1 if problems else 0)
PY
done
echo "  result: $([[ $FAILED == 0 ]] && echo OK || echo FAILED)"
exit "$FAILED"
