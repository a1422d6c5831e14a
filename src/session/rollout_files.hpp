// Rollout files on disk: finding the file a thread's rollout_path names
// (Codex may have compressed it to "<name>.jsonl.zst" while the row keeps
// saying ".jsonl"), and creating and copying them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::session {

// Whether something exists at the path (an unreadable place counts as not).
bool file_exists(const std::filesystem::path& path);

// A rollout file name: "*.jsonl", or "*.jsonl.zst" (zstd-compressed).
bool is_rollout_file_name(const std::filesystem::path& path);
bool is_compressed_rollout(const std::filesystem::path& path);

// The file holding a stored rollout_path: the path itself, else its
// compressed form beside it; nothing when neither exists.
std::optional<std::filesystem::path> find_rollout_file(const std::filesystem::path& home, std::string_view stored);

// find_rollout_file for the rows of one home, one after another: one stat
// per path (two for a missing plain file), in one reused buffer.
class RolloutLocator {
public:
    explicit RolloutLocator(const std::filesystem::path& home);
    // Whether the file of `stored` exists; file() then names it.
    bool find(std::string_view stored);
    std::filesystem::path file() const { return path_; }

private:
    std::string home_;
    std::string path_;
};

// The rollout_path Codex keeps for a file: its absolute path, without the
// ".zst" of a compressed rollout.
std::string stored_rollout_path(const std::filesystem::path& file);

// Creates the folder of a rollout file about to be written, with its
// parents. Throws "创建 rollout 目录失败: {}".
void create_rollout_dir(const std::filesystem::path& file);

// Copies a file over whatever is at `to`, with its modification time (when
// Codex last wrote the session). Throws the OS error.
void copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives `to` the modification time of `from`. Throws the OS error.
void keep_modified_time(const std::filesystem::path& from, const std::filesystem::path& to);

// A copy of `from` (with its modification time) made beside `to` under a
// temporary name and flushed;
// `commit()` renames it over `to`, the destructor removes an uncommitted one,
// so `to` is either untouched or the whole copy.
class StagedCopy {
public:
    // Throws the OS error (ENOENT when `from` is gone).
    StagedCopy(const std::filesystem::path& from, const std::filesystem::path& to);
    ~StagedCopy();
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;

    const std::filesystem::path& staged() const { return tmp_; }
    void commit();

private:
    std::filesystem::path tmp_;
    std::filesystem::path to_;
    bool done_ = false;
};

}  // namespace ovik::session
