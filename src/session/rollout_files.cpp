/*
 * Locates, names and copies rollout files, including the case where a stored ".jsonl" path now
 * names a ".jsonl.zst" file. RolloutLocator builds each candidate path as text in one reused
 * buffer and tests it with platform::exists_at. stored_rollout_path goes the other way and drops
 * ".zst". StagedCopy writes a flushed copy under a temporary name beside the target; commit
 * renames it over the target, and until then the destructor removes it.
 */
#include "session/rollout_files.hpp"

#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "session/home_paths.hpp"
#include "store/paths.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

constexpr std::string_view zst_suffix = ".zst";

}  // namespace

bool file_exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

bool is_compressed_rollout(const fs::path& path)
{
    // Compares the whole file name because extension() of "a.jsonl.zst" is only ".zst". So
    // "a.jsonl.zst" matches and "a.zst" does not.
    return path.filename().string().ends_with(".jsonl.zst");
}

bool is_rollout_file_name(const fs::path& path)
{
    return path.extension() == ".jsonl" || is_compressed_rollout(path);
}

std::optional<fs::path> find_rollout_file(const fs::path& home, std::string_view stored)
{
    RolloutLocator locator(home);
    if (!locator.find(stored)) return std::nullopt;
    return locator.file();
}

RolloutLocator::RolloutLocator(const fs::path& home) : home_(home.string())
{
    // As `home / stored` joins them.
    if (!home_.empty() && home_.back() != '/') home_ += '/';
}

bool RolloutLocator::find(std::string_view stored)
{
    // An absolute stored path is used as it is; any other path gets the home prefixed. Example:
    // home "/h" and stored "sessions/x.jsonl" are tried as "/h/sessions/x.jsonl", then as
    // "/h/sessions/x.jsonl.zst".
    path_.assign(is_absolute_text(stored) ? std::string_view() : std::string_view(home_));
    path_.append(stored);
    if (platform::exists_at(path_)) return true;
    // A path that already names a compressed file is not tried with a second ".zst".
    if (path_.ends_with(".jsonl.zst")) return false;
    path_.append(zst_suffix);
    return platform::exists_at(path_);
}

std::string stored_rollout_path(const fs::path& file)
{
    std::string text = absolute_path_text(file);
    // Example: "/h/s/x.jsonl.zst" becomes "/h/s/x.jsonl", the form Codex stores.
    if (is_compressed_rollout(file)) text.resize(text.size() - zst_suffix.size());
    return text;
}

void create_rollout_dir(const fs::path& file)
{
    fs::path dir = file.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw os_error(ec.value()).context(fmt::format("创建 rollout 目录失败: {}", path_to_string(dir)));
}

void keep_modified_time(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    auto time = fs::last_write_time(from, ec);
    // The time is set only when reading it succeeded. A failure at either step throws that step's
    // error.
    if (!ec) fs::last_write_time(to, time, ec);
    if (ec) throw os_error(ec.value());
}

void copy_file_over(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw os_error(ec.value());
    keep_modified_time(from, to);
}

StagedCopy::StagedCopy(const fs::path& from, const fs::path& to) : to_(to)
{
    tmp_ = platform::temp_path_for(to);
    std::error_code ec;
    // copy_options::none refuses to overwrite an existing file at the temporary path.
    fs::copy_file(from, tmp_, fs::copy_options::none, ec);
    if (ec) {
        // Saved first, because the remove below reuses ec and would overwrite the copy's error.
        int err = ec.value();
        fs::remove(tmp_, ec);
        throw os_error(err);
    }
    try {
        keep_modified_time(from, tmp_);
        // Flushed before any rename, so the file that replaces `to` already holds its data on
        // disk.
        platform::sync_file(tmp_);
    } catch (...) {
        fs::remove(tmp_, ec);
        throw;
    }
}

StagedCopy::~StagedCopy()
{
    if (done_) return;
    std::error_code ec;
    fs::remove(tmp_, ec);
}

void StagedCopy::commit()
{
    std::error_code ec;
    fs::rename(tmp_, to_, ec);
    if (ec) throw os_error(ec.value());
    // done_ is set only after the rename succeeds. After a failed rename, the destructor still
    // removes the temporary file. A directory sync that throws afterwards leaves the copy in
    // place.
    done_ = true;
    platform::sync_directory(to_.parent_path());
}

}  // namespace ovik::session
