// The manifest of one trash entry ("manifest.json"): everything needed to put
// a trashed session back, including its whole database row.
#pragma once

#include "session/thread_row.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::session {

struct TrashManifest {
    uint32_t version = 1;
    std::string deleted_at;
    std::string home_name;
    std::string home_path;
    std::string session_id;
    std::string original_rollout_path;
    std::optional<std::string> rollout_backup_file;
    std::vector<std::string> session_index_entries;
    ThreadRowData thread;
};

// "<home>/ovik-trash": one folder per trashed session, each with its "manifest.json".
std::filesystem::path trash_dir(const std::filesystem::path& home);

ojson manifest_to_json(const TrashManifest& manifest);

// Every key but `rollout_backup_file` is required, a key given twice is an
// error, unknown keys are ignored. Throws "解析 manifest 失败" over the reason.
TrashManifest parse_manifest(std::string_view text);

// The sessions in the home's trash, in folder order, as far as their manifests
// can be read: for completing a command line, so nothing fails.
std::vector<SessionTitle> trashed_session_titles(const std::filesystem::path& home);

}  // namespace ovik::session
