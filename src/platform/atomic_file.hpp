// Safe replacement of whole files. write_atomic writes a uniquely named
// temporary sibling, flushes it, and renames it over the target, so readers see
// the old or the new content, never a mix. backup_if_exists keeps a
// timestamped copy of the previous file first. Both throw Error with context.
#pragma once

#include "platform/files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::platform {

// Replaces `target` with `bytes`. OwnerOnly files get 0600; a Normal file keeps
// the permission bits of the file it replaces. A `target` that is a symbolic
// link stays one: the regular file it leads to is replaced, in that file's
// folder (a dangling link or a loop is an error). After the write, this
// function's own temporary files of the target older than an hour are removed.
void write_atomic(const std::filesystem::path& target, std::string_view bytes, FileMode mode = FileMode::Normal);

// ".<name>.<random>.tmp" beside `target`: where a write stages the new file.
// Unique per call, so two writers of one target never share a temporary file.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Copies `source` to "<base_dir>/ovik-backups/<label>-<stamp>.bak" (owner-only,
// in an owner-only folder; never over an earlier backup) and returns that path;
// nothing when `source` does not exist. After the copy, only the newest
// kBackupsKept backups of that label stay (prune_backups).
std::optional<std::filesystem::path> backup_if_exists(const std::filesystem::path& source,
                                                      const std::filesystem::path& base_dir, const std::string& label);

// How many backups of one label the backup folder keeps.
inline constexpr size_t kBackupsKept = 50;

// Leaves at most `keep` files "<label>-<stamp>.bak" in the backup folder of
// `base_dir`: `just_made` (kept whatever its stamp, should the clock have gone
// back) and the newest others (stamps sort by time). Other labels and names are
// left alone. Best effort: a file that cannot be removed stays.
void prune_backups(const std::filesystem::path& base_dir, const std::string& label,
                   const std::filesystem::path& just_made, size_t keep = kBackupsKept);

// The folder backup_if_exists writes into.
std::filesystem::path backup_dir(const std::filesystem::path& base_dir);
// "<backup_dir>/<label>-<stamp>.bak" under a stamp no earlier backup in that
// folder has taken: within one millisecond it waits for the next stamp. For
// copies made some other way (a database's own backup) that must keep the
// same naming and never replace an earlier one.
std::filesystem::path new_backup_path(const std::filesystem::path& base_dir, const std::string& label);

}  // namespace ovik::platform
