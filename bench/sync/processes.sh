#!/usr/bin/env bash
# Two server processes on one PostgreSQL database: K clients read the revision
# and PUT with it through both for T seconds; at T/3 one process is killed
# with SIGKILL, at T/2 PostgreSQL restarts (pg_ctl restart -m fast). Afterwards:
# no acknowledged push lost or duplicated (the acknowledged revisions are
# distinct and the stored one is their count, plus any PUT whose reply the kill
# swallowed), and every reply is 200, 409 or 503. Loopback only; about T + 15 s.
#   usage: processes.sh [K=8] [T=30]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CLIENTS=${1:-8}
SECONDS_TO_RUN=${2:-30}

use_database
"$OVIK" server user add bench --password bench-pw "${STORAGE_ARGS[@]}" 2>>"$SERVER_LOG"
start_server
FIRST_PID=$SERVER_PID FIRST=$BASE
SERVER_PID="" PORT=""
start_server
SECOND=$BASE
TOKEN=$(login bench bench-pw)

OUT="$SCRATCH/result.json"
timeout $((SECONDS_TO_RUN + 60)) python3 "$BENCH_DIR/sync_load.py" shared "$FIRST" "$SECOND" "$TOKEN" "$CLIENTS" \
    "$SECONDS_TO_RUN" >"$OUT" &
LOAD_PID=$!
sleep "$(python3 -c "print($SECONDS_TO_RUN / 3)")"
kill -KILL "$FIRST_PID"
wait "$FIRST_PID" 2>/dev/null || true
sleep "$(python3 -c "print($SECONDS_TO_RUN / 6)")"
RESTART_START=$(date +%s.%N)
"$REPO_DIR/scripts/pg_cluster.sh" restart "$SCRATCH/pg"
RESTART_END=$(date +%s.%N)
wait "$LOAD_PID"

python3 - "$OUT" "$CLIENTS" "$SECONDS_TO_RUN" "$FIRST" "$SECOND" "$RESTART_START" "$RESTART_END" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
clients, seconds, first, second = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
restart = float(sys.argv[7]) - float(sys.argv[6])
statuses = {int(k): v for k, v in r["statuses"].items()}
acked = r["acked"]
stored = r["stored"][second]
swallowed = r["put_lost"][first] + r["put_lost"][second]
print(f"two server processes on one database ({clients} clients, {seconds} s of read-then-PUT; "
      f"SIGKILL of one at {int(seconds) / 3:.0f} s, PostgreSQL fast restart at {int(seconds) / 2:.0f} s, took {restart:.1f} s)")
print("  replies: " + "   ".join(f"{k}: {v}" for k, v in sorted(statuses.items())))
print(f"  connections lost: killed process {r['transport'][first]}, surviving process {r['transport'][second]}"
      f"   PUTs without a reply: {swallowed}")
print(f"  acknowledged PUTs: {len(acked)}   distinct revisions: {len(set(acked))}   stored revision: {stored}")
problems = []
if len(set(acked)) != len(acked):
    problems.append("a revision was acknowledged twice")
if not isinstance(stored, int) or not (len(acked) <= stored <= len(acked) + swallowed):
    problems.append(f"stored revision {stored} is not the {len(acked)} acknowledged PUTs (+ at most {swallowed} unanswered)")
elif acked and max(acked) > stored:
    problems.append("an acknowledged revision is above the stored one")
if set(statuses) - {200, 409, 503}:
    problems.append("replies other than 200/409/503")
if r["transport"][second]:
    problems.append("the surviving process dropped connections")
print(f"  lost acknowledged pushes: {0 if not problems else 'see below'}   "
      f"committed without a reply: {stored - len(acked) if isinstance(stored, int) else '?'}")
print("  result: " + ("OK" if not problems else "FAILED: " + "; ".join(problems)))
sys.exit(1 if problems else 0)
PY
