#!/usr/bin/env python3
"""Builds the scratch data of the session benchmark.

Homes home-1 .. home-N, each with `threads` rows in Codex's current schema
left in the WAL (as Codex leaves them), and rollout files in home-1/sessions
whose first line is a realistic session-metadata line; the other homes hold
hard links to the same files, so their rows point at their own paths without
using more disk.
"""
import argparse
import os
import random
import sqlite3
import uuid


def metadata_line(session_id, stamp, meta_bytes):
    paragraph = ("You are Codex, a coding agent running in the terminal. Follow the user's "
                 "instructions \"exactly\"; prefer `rg` over `grep`.\n- Keep edits small.\n\t")
    text = (paragraph * (meta_bytes // len(paragraph) + 1))[:meta_bytes]
    import json
    payload = {
        "id": session_id, "timestamp": stamp, "cwd": "/home/user/src/project",
        "originator": "codex_cli_rs", "cli_version": "0.169.0", "source": "cli",
        "model_provider": "openai", "base_instructions": {"text": text},
        "git": {"commit_hash": "0123456789abcdef", "branch": "main",
                "repository_url": "https://example.invalid/project.git"},
    }
    return json.dumps({"timestamp": stamp, "type": "session_meta", "payload": payload},
                      separators=(",", ":")) + "\n"


def filler_blob(size, rng):
    import json
    lines = []
    total = 0
    tokens = 0
    while total < size:
        kind = rng.random()
        if kind < 0.1:
            tokens += rng.randint(1000, 5000)
            obj = {"timestamp": "2025-03-01T08:06:00.000Z", "type": "event_msg",
                   "payload": {"type": "token_count", "info": {"total_token_usage": {
                       "input_tokens": tokens - 100, "cached_input_tokens": tokens // 2,
                       "output_tokens": 100, "reasoning_output_tokens": 20, "total_tokens": tokens}}}}
        elif kind < 0.5:
            obj = {"timestamp": "2025-03-01T08:06:00.000Z", "type": "response_item",
                   "payload": {"type": "function_call_output", "call_id": "call_1",
                               "output": "line of tool output\n" * rng.randint(10, 400)}}
        else:
            obj = {"timestamp": "2025-03-01T08:06:00.000Z", "type": "response_item",
                   "payload": {"type": "message", "role": rng.choice(["user", "assistant"]),
                               "content": [{"type": "output_text",
                                            "text": "Some explanation of the change. " * rng.randint(5, 200)}]}}
        line = json.dumps(obj, separators=(",", ":")) + "\n"
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()


def create_db(path, schema_sql):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA wal_autocheckpoint=0")
    db.executescript(schema_sql.replace("CREATE TABLE sqlite_sequence(name,seq);", ""))
    return db


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--homes", type=int, default=3)
    ap.add_argument("--threads", type=int, default=5000)
    ap.add_argument("--rollouts", type=int, default=5000)
    ap.add_argument("--rollout-bytes", type=int, default=2 * 1024 * 1024)
    ap.add_argument("--meta-bytes", type=int, default=40000)
    ap.add_argument("--schema", required=True)
    args = ap.parse_args()

    rng = random.Random(7)
    schema_sql = open(args.schema, encoding="utf-8").read()
    homes = [os.path.join(args.out, f"home-{k + 1}") for k in range(args.homes)]
    for h in homes:
        os.makedirs(h, exist_ok=True)

    with open(os.path.join(homes[0], "ovik.toml"), "w", encoding="utf-8") as f:
        for k, h in enumerate(homes):
            name = "default" if k == 0 else f"home-{k + 1}"
            f.write(f'[[homes]]\nname = "{name}"\npath = "{h}"\n\n')

    blob = filler_blob(args.rollout_bytes + 65536, rng)
    ids, rels = [], []
    for i in range(args.rollouts):
        sid = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        day = 1 + i % 28
        stamp = f"2025-03-{day:02d}T08:{i % 60:02d}:09.123Z"
        rel = f"sessions/2025/03/{day:02d}/rollout-2025-03-{day:02d}T08-{i % 60:02d}-09-{sid}.jsonl"
        path = os.path.join(homes[0], rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        head = metadata_line(sid, stamp, args.meta_bytes).encode()
        rest = max(0, args.rollout_bytes - len(head))
        cut = blob.rfind(b"\n", 0, rest) + 1 if rest else 0
        with open(path, "wb") as f:
            f.write(head)
            f.write(blob[:cut])
        for h in homes[1:]:
            other = os.path.join(h, rel)
            os.makedirs(os.path.dirname(other), exist_ok=True)
            os.link(path, other)
        ids.append(sid)
        rels.append(rel)

    dbs = []  # kept open: the process ends without closing, so the rows stay in the WAL
    for h in homes:
        db = create_db(os.path.join(h, "state_5.sqlite"), schema_sql)
        db.execute("BEGIN")
        for i in range(args.threads):
            r = i % max(1, args.rollouts)
            sid = ids[r] if i < args.rollouts else str(uuid.UUID(int=rng.getrandbits(128), version=4))
            message = "Please refactor the session listing so that it " + "handles edge cases " * rng.randint(5, 80)
            updated = 1740816000 + i * 37
            db.execute(
                "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, cwd, title,"
                " sandbox_policy, approval_mode, tokens_used, has_user_event, archived, git_sha, git_branch,"
                " git_origin_url, cli_version, first_user_message, model, reasoning_effort, created_at_ms,"
                " updated_at_ms, thread_source, preview, history_mode, originator)"
                " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                (sid, os.path.join(h, rels[r]), updated - 600, updated, "cli", "openai", "/home/user/src/project",
                 message[:80], '{"type":"workspace-write","network_access":false,"writable_roots":[]}',
                 "on-request", rng.randint(1000, 900000), 1, 0, "0123456789abcdef0123456789abcdef01234567",
                 "main", "https://example.invalid/project.git", "0.169.0", message, "gpt-5.4", "medium",
                 (updated - 600) * 1000, updated * 1000, "user", message[:200], "full", "codex_cli_rs"))
        db.execute("COMMIT")
        dbs.append(db)
    os._exit(0)


if __name__ == "__main__":
    main()
