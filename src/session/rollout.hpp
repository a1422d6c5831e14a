// Codex's rollout files (JSON Lines under `sessions` and `archived_sessions`):
// the scan that finds each file's session metadata, reading no further than
// that line, and the whole-file figures `session stats` shows.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ovik::session {

struct RolloutMeta {
    std::string id;
    // Relative to the home, `/`-separated.
    std::string rollout_path;
    // The file as found under the home.
    std::filesystem::path file;
    std::optional<int64_t> timestamp_ms;
    std::optional<int64_t> modified_ms;
    std::optional<std::string> cwd;
    std::optional<std::string> model_provider;
    std::optional<std::string> source;
    std::optional<std::string> cli_version;
};

// The metadata of every rollout of the home's `sessions` then
// `archived_sessions` folders, file by file as they are found, none kept.
// Throws as scan_rollouts.
void for_each_rollout(const std::filesystem::path& home, const std::function<void(RolloutMeta&&)>& visit);

// Session id -> metadata for the home's `sessions` then `archived_sessions`
// folders (missing ones skipped); the first file found for an id wins.
// Rollouts are "*.jsonl" or zstd-compressed "*.jsonl.zst" files; a file is
// read (and decompressed) only up to its metadata line (at most its first 25 lines).
// Throws "读取目录失败: {}", "读取 rollout 失败: {}", "读取 rollout 元数据失败: {}".
std::map<std::string, RolloutMeta> scan_rollouts(const std::filesystem::path& home);

struct TokenUsage {
    std::optional<int64_t> total;
    std::optional<int64_t> input;
    std::optional<int64_t> output;
    bool operator==(const TokenUsage&) const = default;
};

// The first "total_token_usage" in a depth-first search (object values in
// byte order of their keys).
std::optional<TokenUsage> find_token_usage(const nlohmann::json& value);

struct RolloutFigures {
    uint64_t bytes = 0;
    uint64_t lines = 0;
    // From the last line that holds token figures.
    std::optional<TokenUsage> tokens;
};

// Reads the whole file line by line (memory bounded by its longest line);
// `bytes` counts the rollout's text, decompressed when the file is compressed.
// Throws "读取 rollout 元数据失败: {}" or "读取 rollout 失败: {}".
RolloutFigures read_rollout_figures(const std::filesystem::path& file);

// The text of the session's first user message (what Codex shows for a
// thread it re-creates from the rollout): from the first line that records
// one, read no further; nothing when the rollout holds none.
// Throws "读取 rollout 失败: {}".
std::optional<std::string> read_first_user_message(const std::filesystem::path& file);

}  // namespace ovik::session
