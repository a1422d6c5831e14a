#include "codex/auth_lock.hpp"

#include "platform/file_lock.hpp"
#include "store/paths.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace ovik::codex {

namespace {

// A flock belongs to an open file description: taking it a second time in this
// process through another descriptor would wait forever for ourselves. The
// holds of this process are therefore counted here, one flock per home.
struct Hold {
    std::thread::id owner;
    int depth = 0;
    std::unique_ptr<platform::ExclusiveFileLock> lock;  // null while being taken
};

std::mutex g_mutex;
std::condition_variable g_released;
std::map<std::string, Hold> g_holds;

std::string key_for(const fs::path& home)
{
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(home, ec), ec);
    return (ec ? home.lexically_normal() : p).string();
}

}  // namespace

fs::path auth_lock_path(const fs::path& codex_home)
{
    return codex_home / "auth.lock";
}

AuthLock::AuthLock(const fs::path& codex_home)
{
    fs::path lock_file = auth_lock_path(codex_home);
    auto error_context = [&] { return fmt::format("锁定 auth.lock 失败: {}", path_to_string(lock_file)); };

    std::error_code ec;
    fs::create_directories(codex_home, ec);
    if (ec) throw os_error(ec.value()).context(error_context());

    std::string key = key_for(codex_home);
    const auto me = std::this_thread::get_id();
    {
        std::unique_lock guard(g_mutex);
        g_released.wait(guard, [&] { return !g_holds.count(key) || g_holds[key].owner == me; });
        Hold& hold = g_holds[key];
        if (hold.depth > 0) {
            ++hold.depth;
            key_ = std::move(key);
            return;
        }
        hold.owner = me;
        hold.depth = 1;
    }

    std::unique_ptr<platform::ExclusiveFileLock> lock;
    try {
        lock = std::make_unique<platform::ExclusiveFileLock>(lock_file, 0666,
                                                             platform::wait_notice_on_stderr(lock_file));
    } catch (Error& e) {
        std::lock_guard guard(g_mutex);
        g_holds.erase(key);
        g_released.notify_all();
        throw e.context(error_context());
    }
    std::lock_guard guard(g_mutex);
    g_holds[key].lock = std::move(lock);
    key_ = std::move(key);
}

AuthLock::~AuthLock()
{
    std::lock_guard guard(g_mutex);
    auto it = g_holds.find(key_);
    if (it == g_holds.end() || --it->second.depth > 0) return;
    g_holds.erase(it);  // closes the descriptor, which releases the flock
    g_released.notify_all();
}

}  // namespace ovik::codex
