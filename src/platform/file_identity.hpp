// What tells one version of a file from another without reading it: replaced
// by a rename, the file gets another inode; written in place, another size or
// modification time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ovik::platform {

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Nothing when the file does not exist; throws the OS error for any other failure to look.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace ovik::platform
