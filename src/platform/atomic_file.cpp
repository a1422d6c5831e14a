#include "platform/atomic_file.hpp"

#include "platform/random.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace ovik::platform {

namespace {

std::string display(const fs::path& p)
{
    return text::to_valid_utf8(p.string());
}

// ".<name>.": how the temporary files of `target` start.
std::string temp_name_head(const fs::path& target)
{
    std::string name = target.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) name = "ovik.tmp";
    return fmt::format(".{}.", name);
}

// The file a write to `path` must replace: `path` itself, or, when it is a
// symbolic link, the regular file it leads to, so the link stays as it is.
// A dangling link, a loop or a link to anything but a regular file is an error.
fs::path resolve_link(const fs::path& path)
{
    std::error_code ec;
    auto own = fs::symlink_status(path, ec);
    if (ec || !fs::is_symlink(own)) return path;
    fs::path real = fs::canonical(path, ec);
    if (ec) throw os_error(ec.value()).context(fmt::format("无法解析符号链接: {}", display(path)));
    auto st = fs::status(real, ec);
    if (ec || !fs::is_regular_file(st))
        throw Error(fmt::format("符号链接指向的不是普通文件: {} -> {}", display(path), display(real)));
    return real;
}

// Temporary files left by a write that never finished (a crash) hold the
// same secrets as their target; once an hour old no writer can still be using
// one. Removes those in `dir` whose target's name `ours` accepts. Best effort:
// a failure here never fails the write.
template <typename Accept>
void remove_stale_temps(const fs::path& dir, Accept&& ours)
{
    // ".<name>." + 12 hex digits + ".tmp"
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() < 19 || name[0] != '.' || !name.ends_with(".tmp") || name[name.size() - 17] != '.') continue;
        std::string_view hex = std::string_view(name).substr(name.size() - 16, 12);
        if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        if (!ours(std::string_view(name).substr(1, name.size() - 18))) continue;
        std::error_code file_ec;
        if (!it->is_regular_file(file_ec) || it->is_symlink(file_ec)) continue;
        auto written = it->last_write_time(file_ec);
        if (file_ec || written > cutoff) continue;
        fs::remove(it->path(), file_ec);
    }
}

void remove_stale_temps(const fs::path& target)
{
    const std::string head = temp_name_head(target);
    const std::string name = head.substr(1, head.size() - 2);
    remove_stale_temps(target.parent_path(), [&](std::string_view of) { return of == name; });
}

}  // namespace

fs::path temp_path_for(const fs::path& target)
{
    std::string suffix = crypto::hex(random_bytes(6));
    return target.parent_path() / fmt::format("{}{}.tmp", temp_name_head(target), suffix);
}

void write_atomic(const fs::path& link_or_target, std::string_view bytes, FileMode mode)
{
    const fs::path target = resolve_link(link_or_target);
    fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw os_error(ec.value()).context(fmt::format("创建目录失败: {}", display(parent)));
    }

    std::error_code ec;
    auto existing = fs::status(target, ec);
    bool keep_bits = mode == FileMode::Normal && !ec && fs::is_regular_file(existing);

    fs::path tmp = temp_path_for(target);
    try {
        write_new_file_synced(tmp, bytes, mode);
        if (keep_bits) fs::permissions(tmp, existing.permissions(), fs::perm_options::replace);
    } catch (Error& e) {
        throw e.context(fmt::format("写入临时文件失败: {}", display(tmp)));
    } catch (const fs::filesystem_error& e) {
        fs::remove(tmp, ec);
        throw os_error(e.code().value()).context(fmt::format("写入临时文件失败: {}", display(tmp)));
    }

    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        fs::remove(tmp, ec);
        throw os_error(err).context(fmt::format("替换目标文件失败: tmp={}, target={}", display(tmp), display(target)));
    }
    sync_directory(parent);
    remove_stale_temps(target);
}

fs::path backup_dir(const fs::path& base_dir)
{
    return base_dir / "ovik-backups";
}

fs::path new_backup_path(const fs::path& base_dir, const std::string& label)
{
    // Two saves within one millisecond would share a name; the later one waits
    // for the next stamp rather than overwrite the earlier backup.
    while (true) {
        fs::path backup = backup_dir(base_dir) / fmt::format("{}-{}.bak", label, clock::backup_stamp(clock::now()));
        std::error_code ec;
        if (!fs::exists(backup, ec)) return backup;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

namespace {

// "YYYYMMDD-HHMMSS.mmm", the shape of clock::backup_stamp.
bool is_backup_stamp(std::string_view s)
{
    if (s.size() != 19 || s[8] != '-' || s[15] != '.') return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (i != 8 && i != 15 && (s[i] < '0' || s[i] > '9')) return false;
    return true;
}

}  // namespace

void prune_backups(const fs::path& base_dir, const std::string& label, const fs::path& just_made, size_t keep)
{
    if (keep == 0) return;
    --keep;  // room for just_made
    const std::string made = just_made.filename().string();
    const std::string prefix = label + "-", suffix = ".bak";
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(backup_dir(base_dir), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        std::string_view stamp(name);
        stamp = stamp.substr(prefix.size(), stamp.size() - prefix.size() - suffix.size());
        if (is_backup_stamp(stamp) && name != made) names.push_back(std::move(name));
    }
    if (names.size() <= keep) return;
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i + keep < names.size(); ++i) fs::remove(backup_dir(base_dir) / names[i], ec);
}

std::optional<fs::path> backup_if_exists(const fs::path& source, const fs::path& base_dir, const std::string& label)
{
    std::error_code ec;
    if (!fs::exists(source, ec) || ec) return std::nullopt;

    fs::path dir = backup_dir(base_dir);
    try {
        create_private_directories(dir);
    } catch (Error& e) {
        throw e.context(fmt::format("创建备份目录失败: {}", display(dir)));
    }

    fs::path backup = new_backup_path(base_dir, label);
    try {
        // Backups may hold credentials, whatever the source's own mode was.
        write_atomic(backup, read_whole_file(source), FileMode::OwnerOnly);
    } catch (Error& e) {
        // The copy is one step for the user: keep only the OS error beneath it.
        throw Error(e.chain().back())
            .context(fmt::format("备份文件失败: source={}, backup={}", display(source), display(backup)));
    }
    prune_backups(base_dir, label, backup);
    // A crash during a copy leaves its temporary file: a whole copy of the source.
    remove_stale_temps(dir, [](std::string_view of) { return of.ends_with(".bak"); });
    return backup;
}

}  // namespace ovik::platform
