// File operations whose form differs by platform: creating a file exclusively
// with a given mode, flushing data and folders to stable storage, file modes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace ovik::platform {

enum class FileMode {
    Normal,  // 0644 before the umask
    OwnerOnly,  // 0600: files that can hold secrets
};

// Creates `path`, which must not exist yet, with `mode`, writes `bytes` and
// flushes them to stable storage. Throws the OS error.
void write_new_file_synced(const std::filesystem::path& path, std::string_view bytes, FileMode mode);

// Flushes a written file's data to stable storage. Throws the OS error.
void sync_file(const std::filesystem::path& path);

// Flushes a folder's entries (a rename inside it) to stable storage; best effort.
void sync_directory(const std::filesystem::path& dir);

// Sets a file's permission bits. Throws the OS error.
void set_file_mode(const std::filesystem::path& path, FileMode mode);
// Creates a folder (and missing parents) readable by the owner only (0700);
// an existing folder is left as it is.
void create_private_directories(const std::filesystem::path& dir);

// Whether something exists at the path (an unreadable place counts as not),
// for a path kept as text: one stat, no path object built.
bool exists_at(const std::string& path);

// Largest file read_whole_file takes: every file read whole is a small document.
inline constexpr size_t kMaxReadBytes = size_t{64} << 20;

// Reads a whole regular file (after following links) of at most kMaxReadBytes.
// Never blocks on a FIFO. Throws the OS error, or an error naming the file when
// it is not a regular file or is too large.
std::string read_whole_file(const std::filesystem::path& path);

// Opens a regular file (after following links) for streaming reads of any
// size; like read_whole_file, never blocks on a FIFO. Throws as it does.
std::FILE* open_regular_file(const std::filesystem::path& path);

}  // namespace ovik::platform
