// Which files the current user's processes hold open, to leave alone a file
// another program is still writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

namespace ovik::platform {

// A file's identity (device and inode), the same for every path to it.
using FileId = std::pair<uint64_t, uint64_t>;

// The identity of the file at `path` (links followed); nothing when it cannot be read.
std::optional<FileId> file_id(const std::filesystem::path& path);

// Every regular file open in a process of the current user (this one included).
// Nothing when the process list cannot be read (no /proc, a hardened /proc,
// another system), so callers know the test is unavailable; processes whose
// descriptors cannot be read are passed over.
std::optional<std::set<FileId>> files_open_by_own_processes();

}  // namespace ovik::platform
