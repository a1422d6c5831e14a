// A stand-in for `codex` on PATH. It appends "start NAME" and "end NAME" to
// $FAKE_CODEX_LOG (NAME: the last folder of $CODEX_HOME), leaves its arguments
// in $CODEX_HOME/argv and prints noise on both streams. Homes whose name holds
// "fail" exit with status 3; "hang" ones start a grandchild (its pid in
// $CODEX_HOME/grandchild) and wait for it for a minute, like Codex without network.
#pragma once

#include "support/e2e.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace ovik::test {

inline constexpr const char* kFakeCodexScript = R"(#!/bin/sh
name=$(basename "$CODEX_HOME")
echo "start $name" >> "$FAKE_CODEX_LOG"
printf '%s\n' "$@" > "$CODEX_HOME/argv"
echo "noise on stdout"
echo "noise on stderr" >&2
case "$name" in
  *fail*) echo "end $name" >> "$FAKE_CODEX_LOG"; exit 3 ;;
  *hang*) sleep 60 & echo $! > "$CODEX_HOME/grandchild"; wait; exit 0 ;;
esac
sleep 0.05
echo "end $name" >> "$FAKE_CODEX_LOG"
)";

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
