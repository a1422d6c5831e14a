// A stand-in for `codex` on PATH. It appends "start NAME" and "end NAME" to
// $FAKE_CODEX_LOG (NAME: the last folder of $CODEX_HOME), leaves its arguments
// in $CODEX_HOME/argv and prints noise on both streams. Homes whose name holds
// "fail" exit with status 3; "hang" ones start a grandchild (its pid in
// $CODEX_HOME/grandchild) and wait for it for a minute, like Codex without network.
// With $FAKE_CODEX_SCHEMA (Codex's state database schema) it works on a
// conversation as Codex does: it appends "CODEX_HOME|ACCESS_TOKEN|ARGUMENTS"
// to $FAKE_CODEX_RUNS, then creates the home's state_5.sqlite when missing and
// writes a thread row and rollout (a new thread, or the one `resume ID` names),
// each run with a later updated_at_ms; $FAKE_CODEX_EXIT is its exit status, or
// "kill" to die of SIGKILL.
#pragma once

#include "support/e2e.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace ovik::test {

inline constexpr const char* kFakeCodexScript = R"FAKE(#!/bin/sh
name=$(basename "$CODEX_HOME")
echo "start $name" >> "$FAKE_CODEX_LOG"
printf '%s\n' "$@" > "$CODEX_HOME/argv"
echo "noise on stdout"
echo "noise on stderr" >&2
if [ -n "$FAKE_CODEX_SCHEMA" ]; then
  key=$(sed -n 's/.*"access_token": *"\([^"]*\)".*/\1/p' "$CODEX_HOME/auth.json" 2>/dev/null | head -n 1)
  printf '%s|%s|%s\n' "$CODEX_HOME" "$key" "$*" >> "$FAKE_CODEX_RUNS"
  db="$CODEX_HOME/state_5.sqlite"
  [ -f "$db" ] || sqlite3 "$db" < "$FAKE_CODEX_SCHEMA" 2>/dev/null
  id=$(cat /proc/sys/kernel/random/uuid)
  if [ "$1" = resume ]; then for arg in "$@"; do id=$arg; done; fi
  rollout="$CODEX_HOME/sessions/2026/01/02/rollout-2026-01-02T03-04-05-$id.jsonl"
  mkdir -p "$(dirname "$rollout")"
  [ -f "$rollout" ] || echo '{"timestamp":"2026-01-02T03:04:05.000Z","type":"session_meta","payload":{"id":"'"$id"'","timestamp":"2026-01-02T03:04:05.000Z","cwd":"/work","originator":"codex_cli_rs","cli_version":"0.169.0","source":"cli","model_provider":"openai"}}' > "$rollout"
  echo '{"timestamp":"2026-01-02T03:04:06.000Z","type":"event_msg","payload":{"type":"user_message","message":"go on"}}' >> "$rollout"
  sqlite3 "$db" "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, cwd, title,
      sandbox_policy, approval_mode, created_at_ms, updated_at_ms, preview, first_user_message)
    SELECT '$id', '$rollout', s / 1000, s / 1000, 'cli', 'openai', '/work', 'go on', '', '', s, s, 'go on', 'go on'
      FROM (SELECT max($(date +%s%3N), coalesce(max(updated_at_ms), 0) + 1) AS s FROM threads)
    WHERE true ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at, updated_at_ms = excluded.updated_at_ms;"
  case "$FAKE_CODEX_EXIT" in
    kill) kill -9 $$ ;;
    '') exit 0 ;;
    *) exit "$FAKE_CODEX_EXIT" ;;
  esac
fi
case "$name" in
  *fail*) echo "end $name" >> "$FAKE_CODEX_LOG"; exit 3 ;;
  *hang*) sleep 60 & echo $! > "$CODEX_HOME/grandchild"; wait; exit 0 ;;
esac
sleep 0.05
echo "end $name" >> "$FAKE_CODEX_LOG"
)FAKE";

// Codex's schema of state_5.sqlite, for $FAKE_CODEX_SCHEMA.
inline std::filesystem::path codex_schema_file()
{
    return std::filesystem::path(OVIK_SOURCE_DIR) / "tests/session/data/state_5_schema_codex-0.169.0.sql";
}

// Writes the fake as <dir>/codex (executable) and returns <dir>.
inline std::filesystem::path install_fake_codex(const std::filesystem::path& dir)
{
    write_text(dir / "codex", kFakeCodexScript);
    ::chmod((dir / "codex").c_str(), 0755);
    return dir;
}

// Whether the process is gone (or a zombie nobody reaped yet).
inline bool process_gone(const std::string& pid)
{
    std::filesystem::path stat = std::filesystem::path("/proc") / pid / "stat";
    if (!std::filesystem::exists(stat)) return true;
    std::string text = read_text(stat);
    size_t paren = text.rfind(')');
    return paren != std::string::npos && text.substr(paren + 2, 1) == "Z";
}

}  // namespace ovik::test
